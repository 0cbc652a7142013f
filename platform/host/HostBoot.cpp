/*
 * Runs the firmware foundation inside a host process. Boot resets the simulated machine, copies
 * the volumes into an arena that plays physical memory, writes the HOB list at its start and
 * enters FoundationEntry. A dead loop or an exit request ends the run by resuming the stack
 * context saved in RunGuarded, which then collects a possible fault. The simulated machine is
 * reached through sim::Current() rather than owned here, so a new Boot resets state that earlier
 * results, such as the serial output, are read from.
 */
#include "platform/host/HostBoot.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/image/ImageServices.h"
#include "foundation/start/Startup.h"
#include "platform/host/ImageSymbols.h"
#include "platform/host/MachineFaults.h"
#include "support/cpu/host/SimMachine.h"
#include "uefi/Guids.h"

namespace {
// Below 4 GiB, so 32-bit address limits of the services are exercised.
constexpr uintptr_t kPreferredArenaAddress = 0x40000000;
}  // namespace

// The first mapping asks for the preferred address but fails, rather than replacing what is there,
// if the range is taken; the second lets the kernel choose. Pages are executable because loaded
// images run in them, and MAP_NORESERVE keeps a large arena from reserving swap space up front.
HostArena::HostArena(UINTN bytes) : Start(nullptr), Bytes(bytes) {
  void* p = mmap(reinterpret_cast<void*>(kPreferredArenaAddress), bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "host harness: cannot reserve a %zu-byte memory arena\n", static_cast<size_t>(bytes));
    std::abort();
  }
  Start = static_cast<UINT8*>(p);
}

HostArena::~HostArena() { munmap(Start, Bytes); }

HostBoot::HostBoot(HostBootOptions options) : Options(std::move(options)), ArenaMemory(Options.ArenaBytes) {}

HostBoot::~HostBoot() {
  // The foundation's globals point into the arena; the next boot resets them.
  sim::Current().OnDeadLoop = nullptr;
  if (Options.HostServices) hostglue::StopHostServices();
  hostglue::DisarmMachineFaults();
}

// Does not return to its caller but resumes the context in RunGuarded. The value 2 differs from
// the dead loop's 1, though RunGuarded tests just for non-zero.
void HostBoot::OnRunExit(void* self) {
  auto* boot = static_cast<HostBoot*>(self);
  ResumeStackContext(&boot->ReturnContext, 2);
}

const std::string& HostBoot::Serial() const { return sim::Current().LegacyUart->Output; }

// Placed[i] is taken to belong to Options.Volumes[i], so the copy relies on PlaceVolumes keeping
// the order. On a layout failure nothing is copied.
bool HostBoot::PlaceVolumeImages() {
  const VolumeLayoutRequest layout{ArenaMemory.Address(), ArenaMemory.Size(), Options.HobBytes, Options.ImageBytes};
  Failure = PlaceVolumes(layout, Options.Volumes, &Placed);
  if (!Failure.empty()) return false;
  for (size_t i = 0; i < Placed.size(); ++i) {
    std::memcpy(reinterpret_cast<VOID*>(Placed[i].Base), Options.Volumes[i].Bytes.data(), Placed[i].Length);
  }
  return true;
}

// True means that the setup worked and no unhandled fault ended the run, not that the foundation
// reached a given point.
bool HostBoot::Boot() {
  sim::Reset();
  auto& machine = sim::Current();
  if (Options.EchoSerial) {
    machine.LegacyUart->Sink = [](char c) {
      if (c != '\r') std::fputc(c, stdout);
      if (c == '\n') std::fflush(stdout);
    };
  }
  if (Options.RealTime) {
    machine.AcpiTimer->FollowHostClock = true;
    machine.AcpiTimer->StartNanoseconds = sim::HostNanoseconds();
    machine.Regs.HostTsc = true;
  }
  // Runs after the reset, so what it sets up on the machine is still there when the foundation
  // starts.
  if (Options.PrepareMachine) Options.PrepareMachine();

  Failure.clear();
  RunEnded = false;
  RunExitCode = 0;
  RunExitReason.clear();
  if (!PlaceVolumeImages()) return false;
  if (Options.HostServices) {
    Failure = hostglue::StartHostServices(Options.Run, ArenaMemory.Address(), ArenaMemory.End(), &OnRunExit, this);
    if (!Failure.empty()) return false;
  }
  const EFI_PHYSICAL_ADDRESS base = ArenaMemory.Address();
  const EFI_PHYSICAL_ADDRESS top = ArenaMemory.End();
  // Free memory ends at the last placed volume, which counts on PlaceVolumes stacking them
  // downwards; without volumes it ends at the foundation's image.
  const EFI_PHYSICAL_ADDRESS freeTop = Placed.empty() ? ImageBase() : Placed.back().Base;
  HobBuilder hobs(ArenaMemory.Base(), Options.HobBytes, base, top, freeTop);
  if (Options.SerialConsoleHob) {
    hobs.AddGuid(DebugOutputConfigHobGuid, kHostDebugOutputConfig, sizeof(kHostDebugOutputConfig));
  }
  if (Options.HostServices) {
    const auto table = reinterpret_cast<UINT64>(hostglue::HostServicesTable());
    hobs.AddGuid(HostServicesHobGuid, &table, sizeof(table));
  }
  if (Options.ReplaceHobs) {
    // Takes the place of the CPU, memory and foundation module HOBs below; the volume HOBs follow
    // in either case.
    Options.ReplaceHobs(hobs, ArenaMemory);
  } else {
    hobs.AddCpu(48, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, ArenaMemory.Size());
    hobs.AddModule(kHostFoundationModuleName, ImageBase(), Options.ImageBytes,
                   reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&FoundationEntry));
  }
  for (const PlacedVolume& volume : Placed) {
    // The allocation HOB marks the whole allocated range as in use, while the volume HOB gives the
    // volume's own length.
    hobs.AddMemoryAllocation(kHostVolumeAllocationName, volume.Base, volume.AllocatedLength, EfiBootServicesData);
    hobs.AddFv(volume.Base, volume.Length);
  }
  if (!Options.ReplaceHobs && Options.AddHobs) Options.AddHobs(hobs, ArenaMemory);
  List = hobs.Finish();
  // The one check for the Add calls above: a HOB that did not fit makes Finish return null.
  if (List == nullptr) {
    Failure = "the hand-off list did not fit in its " + std::to_string(Options.HobBytes) +
              " bytes; give it more room (HostBootOptions::HobBytes)";
    return false;
  }

  RunGuarded([this] { FoundationEntry(List); });
  if (Options.HostServices) {
    // The timer stops with the run, whichever way it ended.
    hostglue::StopIntervalTimer();
    const hostglue::HostRunEnd& end = hostglue::HostRunResult();
    RunEnded = end.Ended;
    RunExitCode = end.ExitCode;
    RunExitReason = end.Reason;
  }
  if (HasFault) {
    Failure = "the firmware faulted: " + DescribeFirmwareFault(LastFault) +
              "; the exception dump on the debug output has the registers";
    return false;
  }
  return true;
}

bool HostBoot::RunUntilHalt(const std::function<void()>& work) { return RunGuarded(work); }

// Runs work so that a dead loop can abandon it. SaveStackContext returns 0 at first, then non-zero
// when OnDeadLoop or OnRunExit resumes the context; in that case work is not called again and
// halted is still true.
bool HostBoot::RunGuarded(const std::function<void()>& work) {
  auto& machine = sim::Current();
  // Images loaded into the arena run as on hardware: their port I/O and
  // device-register accesses reach the simulated machine, their faults the
  // foundation's exception dispatcher.
  hostglue::ArmMachineFaults(ArenaMemory.Address(), ArenaMemory.End());
  hostglue::ForgetUnhandledFault();
  HasFault = false;
  machine.OnDeadLoop = [this] { ResumeStackContext(&ReturnContext, 1); };
  // A dead loop reached from a signal handler (an exception of image code,
  // or one of code a host signal ran) leaves that handler by resuming the
  // context, which keeps the handler's signal mask: put the caller's back.
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  volatile bool halted = true;  // read again after the context is resumed
  if (SaveStackContext(&ReturnContext) == 0) {
    work();
    halted = false;
  }
  if (halted) sigprocmask(SIG_SETMASK, &mask, nullptr);
  // The handler resumes a context that belongs to this stack frame, so it must not outlive the
  // call.
  machine.OnDeadLoop = nullptr;
  // A fault counts only if the run halted; one noted in a run that returned normally is discarded
  // below.
  if (const hostglue::FirmwareFault* fault = hostglue::UnhandledFault(); halted && fault != nullptr) {
    LastFault = *fault;
    HasFault = true;
  }
  hostglue::ForgetUnhandledFault();
  return halted;
}

std::string HostBoot::FaultDump() const {
  if (!HasFault) return {};
  const std::string& serial = Serial();
  // The dump is whatever the serial port printed from the fault's mark onwards; empty if nothing
  // followed it.
  return LastFault.SerialMark < serial.size() ? serial.substr(LastFault.SerialMark) : std::string();
}

std::string DescribeFirmwareFault(const hostglue::FirmwareFault& fault) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s (vector %u) at RIP 0x%llx", ExceptionName(fault.Vector), fault.Vector,
                static_cast<unsigned long long>(fault.Rip));
  std::string line = text;
  // Vector 14 is the x86 page fault, which comes with the address whose access failed.
  if (fault.Vector == 14) {
    std::snprintf(text, sizeof(text), ", address 0x%llx", static_cast<unsigned long long>(fault.Address));
    line += text;
  }
  ExceptionImage image{};
  // The offset stays the same wherever the image was loaded: RIP 0x40012345 in an image at
  // 0x40010000 gives 0x2345.
  if (FindLoadedImageAt(fault.Rip, &image)) {
    std::snprintf(text, sizeof(text), ", offset 0x%llx of the image at 0x%llx",
                  static_cast<unsigned long long>(fault.Rip - image.Base),
                  static_cast<unsigned long long>(image.Base));
    line += text;
    if (image.DebugName != nullptr) line += std::string(" (") + image.DebugName + ")";
    const std::string function = SymbolizeImageAddress(image.Base, fault.Rip);
    if (!function.empty()) line += ", in " + function;
  } else {
    line += ", in no loaded image";
  }
  return line;
}
