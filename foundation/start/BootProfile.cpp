// The boot profile records (BootProfile.h).
#include "foundation/start/BootProfile.h"

#include "support/Cpu.h"
#include "support/MemoryOps.h"

BootProfileRecords BootProfile;

namespace {

// The load whose phases are being measured; written only by LoadImage.
UINT32 CurrentLoad = kProfileNoSlot;

// A load that failed early leaves a record with a null handle, so a null argument is turned away
// first; otherwise it would match that record.
ImageProfile* SlotOf(EFI_HANDLE image) {
  if (image == nullptr) return nullptr;
  // The newest record of a handle: a handle may be reused after an unload.
  for (UINT32 i = BootProfile.ImageCount; i > 0; --i) {
    if (BootProfile.Images[i - 1].Image == image) return &BootProfile.Images[i - 1];
  }
  return nullptr;
}

}  // namespace

// Must come before any other recording, since it wipes the records. Seeding LastStepEnd makes the
// first step start at boot start.
void ProfileBootStart() {
  ZeroMemory(&BootProfile, sizeof(BootProfile));
  CurrentLoad = kProfileNoSlot;
  BootProfile.BootStart = ReadTsc();
  BootProfile.LastStepEnd = BootProfile.BootStart;
}

// Steps are measured end to end, so they must be reported in order. With boot start at 100, step 1
// finishing at 150 and step 2 at 180 are stored as {100, 150} and {150, 180}.
void ProfileStepFinished(unsigned step) {
  if (step > kStartupStepCount) return;
  const UINT64 now = ReadTsc();
  BootProfile.Steps[step] = {BootProfile.LastStepEnd, now};
  BootProfile.LastStepEnd = now;
}

UINT32 ProfileLoadBegin(UINT32* previous) {
  *previous = CurrentLoad;
  // A load that finds the records full still becomes current, with no slot, so that its ticks are
  // dropped instead of being charged to the load it is nested in.
  if (BootProfile.ImageCount == kProfileImageCapacity) {
    ++BootProfile.ImagesDropped;
    CurrentLoad = kProfileNoSlot;
    return kProfileNoSlot;
  }
  const UINT32 slot = BootProfile.ImageCount++;
  BootProfile.Images[slot].LoadStart = ReadTsc();
  CurrentLoad = slot;
  return slot;
}

// Read 100 with Decompress 30 is stored as Read 70; a larger Decompress gives 0 instead of
// wrapping. `previous` is restored even for a load without a slot.
void ProfileLoadEnd(UINT32 slot, UINT32 previous, EFI_HANDLE image, EFI_STATUS status) {
  if (slot != kProfileNoSlot) {
    ImageProfile& record = BootProfile.Images[slot];
    record.LoadEnd = ReadTsc();
    record.Image = image;
    record.LoadStatus = status;
    // Reading the file included decompressing its sections.
    record.Read -= record.Decompress < record.Read ? record.Decompress : record.Read;
  }
  CurrentLoad = previous;
}

void ProfileAddToLoad(LoadPhase phase, UINT64 ticks) {
  if (CurrentLoad == kProfileNoSlot) return;
  ImageProfile& record = BootProfile.Images[CurrentLoad];
  switch (phase) {
    case LoadPhase::Read: record.Read += ticks; break;
    case LoadPhase::Decompress: record.Decompress += ticks; break;
    case LoadPhase::Place: record.Place += ticks; break;
    case LoadPhase::Relocate: record.Relocate += ticks; break;
  }
}

// Works only after ProfileLoadEnd has stored the handle, as SlotOf searches by it.
void ProfileNameImage(EFI_HANDLE image, const EFI_GUID& fileName, EFI_HANDLE volume) {
  ImageProfile* record = SlotOf(image);
  if (record == nullptr) return;
  record->FileName = fileName;
  record->Volume = volume;
  record->Dispatched = TRUE;
}

void ProfileEntryBegin(EFI_HANDLE image) {
  if (ImageProfile* record = SlotOf(image)) record->EntryStart = ReadTsc();
}

void ProfileEntryEnd(EFI_HANDLE image, EFI_STATUS status) {
  if (ImageProfile* record = SlotOf(image)) {
    record->EntryEnd = ReadTsc();
    record->EntryStatus = status;
  }
}

LoadPhaseTimer::LoadPhaseTimer(LoadPhase phase) : Phase(phase), Start(ReadTsc()) {}

// The ticks go to whichever load is current at destruction, so the timer must end before
// ProfileLoadEnd.
LoadPhaseTimer::~LoadPhaseTimer() { ProfileAddToLoad(Phase, ReadTsc() - Start); }
