// The boot profile: time-stamp counter readings of each start-up step and,
// per image, of its load (read, decompress, place, relocate) and of its entry
// point. Recording is a counter read and a store into static records, so it
// always runs; a debugger or the host harness reads the records after boot.
#pragma once

#include "foundation/start/Startup.h"
#include "uefi/Base.h"

inline constexpr UINT32 kProfileImageCapacity = 128;
inline constexpr UINT32 kProfileNoSlot = 0xFFFFFFFF;

// One loaded image. Phases are counter ticks; Read excludes the
// decompression that reading the file needed.
struct ImageProfile {
  EFI_HANDLE Image;   // NULL when the load failed before a handle existed
  EFI_GUID FileName;  // the dispatcher's file name; zero for other loads
  EFI_HANDLE Volume;  // the volume the dispatcher found the file in
  UINT64 LoadStart, LoadEnd;
  UINT64 Read, Decompress, Place, Relocate;
  UINT64 EntryStart, EntryEnd;  // both 0 when never started
  EFI_STATUS LoadStatus, EntryStatus;
  BOOLEAN Dispatched;
};

struct StepProfile {
  UINT64 Start, End;  // End 0: the step has not finished
};

struct BootProfileRecords {
  UINT64 BootStart;  // entry of FoundationMain
  UINT64 LastStepEnd;
  StepProfile Steps[kStartupStepCount + 1];  // index = step number
  UINT32 ImageCount;
  UINT32 ImagesDropped;  // loads beyond the capacity, not recorded
  ImageProfile Images[kProfileImageCapacity];
};

// A QEMU boot's records are read from guest memory by a host tool
// (platform/qemu/profile-report), so the layout is the same in both builds.
static_assert(sizeof(ImageProfile) == 120 && __builtin_offsetof(ImageProfile, LoadStart) == 32 &&
              __builtin_offsetof(ImageProfile, EntryStatus) == 104 && __builtin_offsetof(ImageProfile, Dispatched) == 112);
static_assert(__builtin_offsetof(BootProfileRecords, Steps) == 16 &&
              __builtin_offsetof(BootProfileRecords, ImageCount) == 16 + 16 * (kStartupStepCount + 1) &&
              __builtin_offsetof(BootProfileRecords, Images) == 24 + 16 * (kStartupStepCount + 1) &&
              sizeof(BootProfileRecords) == 24 + 16 * (kStartupStepCount + 1) + 120 * kProfileImageCapacity);

// Written only by the calls below, on the boot processor; read after boot.
extern BootProfileRecords BootProfile;

void ProfileBootStart();
void ProfileStepFinished(unsigned step);

// LoadImage: Begin gives the slot of this load (kProfileNoSlot when full)
// and makes it the current load, End records the handle and result and
// makes `previous` current again (loads nest when a notification loads).
UINT32 ProfileLoadBegin(UINT32* previous);
void ProfileLoadEnd(UINT32 slot, UINT32 previous, EFI_HANDLE image, EFI_STATUS status);

enum class LoadPhase { Read, Decompress, Place, Relocate };
// Adds `ticks` to the phase of the current load (none: ignored).
void ProfileAddToLoad(LoadPhase phase, UINT64 ticks);

void ProfileNameImage(EFI_HANDLE image, const EFI_GUID& fileName, EFI_HANDLE volume);
void ProfileEntryBegin(EFI_HANDLE image);
void ProfileEntryEnd(EFI_HANDLE image, EFI_STATUS status);

// Measures a phase of the current load from construction to destruction.
class LoadPhaseTimer {
 public:
  explicit LoadPhaseTimer(LoadPhase phase);
  ~LoadPhaseTimer();
  LoadPhaseTimer(const LoadPhaseTimer&) = delete;
  LoadPhaseTimer& operator=(const LoadPhaseTimer&) = delete;

 private:
  LoadPhase Phase;
  UINT64 Start;
};
