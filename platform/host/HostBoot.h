// Host harness: reserves a memory arena, describes it to the foundation in
// a hand-off block list as a previous boot phase would, and enters the
// foundation on the simulated machine. The foundation never returns; when it
// reaches its final dead loop the harness resumes its own saved context, so
// a test or ./run gets control back with the foundation's state intact.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/hob/HobBuilder.h"
#include "platform/host/HostServices.h"
#include "platform/host/HostVolumes.h"
#include "platform/host/ImageExceptions.h"
#include "support/Cpu.h"

class HostArena {
 public:
  explicit HostArena(UINTN bytes);
  ~HostArena();
  HostArena(const HostArena&) = delete;
  HostArena& operator=(const HostArena&) = delete;
  UINT8* Base() const { return Start; }
  UINTN Size() const { return Bytes; }
  EFI_PHYSICAL_ADDRESS Address() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Start); }
  EFI_PHYSICAL_ADDRESS End() const { return Address() + Bytes; }

 private:
  UINT8* Start;
  UINTN Bytes;
};

struct HostBootOptions {
  UINTN ArenaBytes = 64ull << 20;
  UINTN HobBytes = 64ull << 10;
  UINTN ImageBytes = 512ull << 10;  // pages reserved for the foundation's own image
  bool EchoSerial = false;          // copy the serial console to stdout as it is written
  // Firmware volumes copied into the arena below the foundation's image, in
  // order downwards; each gets a memory allocation HOB (EfiBootServicesData,
  // so it is never free memory) and an FV HOB, after the default HOBs (or
  // the replaced ones) and before AddHobs. Free memory of the hand-off
  // table ends below the lowest one.
  std::vector<HostVolumeImage> Volumes;
  // Adds HOBs after the defaults and before the end HOB.
  std::function<void(HobBuilder&, const HostArena&)> AddHobs;
  // Replaces the default HOBs (hand-off table only is given; the serial
  // console HOB below is still added unless SerialConsoleHob is false).
  std::function<void(HobBuilder&, const HostArena&)> ReplaceHobs;
  // Adds the debug-output configuration HOB that turns the legacy UART on,
  // so Serial() shows what the foundation prints.
  bool SerialConsoleHob = true;
  // Called on the simulated machine after it is reset and before entry.
  std::function<void()> PrepareMachine;
  // The emulator's machine: hands the host services table to the drivers
  // (a GUID HOB holding its address) with these run settings. Without it
  // the stand-ins find no host and fall back to their hardware paths.
  bool HostServices = false;
  hostglue::HostRunSettings Run;
  // The PM timer counts 3.579545 MHz of the host's monotonic clock and the
  // TSC is the host's; otherwise both are the scriptable models unit tests
  // drive.
  bool RealTime = false;
};

class HostBoot {
 public:
  explicit HostBoot(HostBootOptions options = {});
  ~HostBoot();

  // Builds the list and runs the foundation until it halts. Returns false
  // when the volumes or the hand-off list did not fit (the foundation was
  // not entered), or when the firmware faulted: an image raised a processor
  // exception the foundation's dispatcher dumped and stopped at (Faulted()).
  // Error() says why.
  bool Boot();
  const std::string& Error() const { return Failure; }
  // Runs foundation code that ends in the final dead loop (for example the
  // hand-off steps of start-up again, or StartImage of an image that may
  // fault) and regains control there, as Boot() does. Returns false when
  // `work` returned by itself; true when it halted, Faulted() telling
  // whether an unhandled exception was the cause.
  bool RunUntilHalt(const std::function<void()>& work);

  // The unhandled exception that ended the last Boot() or RunUntilHalt().
  bool Faulted() const { return HasFault; }
  const hostglue::FirmwareFault& Fault() const { return LastFault; }
  // What the foundation printed from the exception on: the dump.
  std::string FaultDump() const;

  const HostArena& Arena() const { return ArenaMemory; }
  VOID* HandedOverList() const { return List; }
  const std::string& Serial() const;
  // Pages of the arena holding the foundation's own image.
  EFI_PHYSICAL_ADDRESS ImageBase() const { return ArenaMemory.End() - Options.ImageBytes; }
  // Where Options.Volumes went, in the same order (after Boot()).
  const std::vector<PlacedVolume>& Volumes() const { return Placed; }
  // Whether a driver ended the run through the host services, and how.
  bool Ended() const { return RunEnded; }
  uint32_t ExitCode() const { return RunExitCode; }
  const std::string& ExitReason() const { return RunExitReason; }

 private:
  bool PlaceVolumeImages();
  // Enters `work` with the dead loop leading back here; true when it halted.
  bool RunGuarded(const std::function<void()>& work);
  static void OnRunExit(void* self);

  HostBootOptions Options;
  HostArena ArenaMemory;
  std::vector<PlacedVolume> Placed;
  std::string Failure;
  VOID* List = nullptr;
  StackContext ReturnContext{};
  bool HasFault = false;
  hostglue::FirmwareFault LastFault;
  bool RunEnded = false;
  uint32_t RunExitCode = 0;
  std::string RunExitReason;
};

// One line naming an exception: its vector and name, RIP and the image and
// offset it lies in when the foundation knows that image.
std::string DescribeFirmwareFault(const hostglue::FirmwareFault& fault);

// Debug output configuration of the default HOBs: the legacy UART at
// 115200 baud only, so start-up progress shows on Serial().
inline constexpr UINT8 kHostDebugOutputConfig[8] = {0, 0, 0, 0, 1, 0, 0, 0};

// Module name the harness gives the foundation's image.
inline constexpr EFI_GUID kHostFoundationModuleName = {
    0xd6a2cb7f, 0x6a18, 0x4e2f, {0xb4, 0x3b, 0xb0, 0xe3, 0x72, 0xb3, 0x23, 0x11}};

// Name of the memory allocation HOBs of the volumes: a plain allocation.
inline constexpr EFI_GUID kHostVolumeAllocationName = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
