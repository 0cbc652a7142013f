// The metronome architectural protocol on the ACPI power-management timer
// (24 bits at 3.579545 MHz, port 0x1808): one tick is 1 us. The same code
// serves every machine; on the emulator the port reads reach the simulated
// timer, which follows the host's clock.
#include "pi/MetronomeArch.h"

#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "support/Cpu.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT16 kPmTimerPort = 0x1808;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
constexpr UINT64 kPmTimerHz = 3579545;

UINT32 ReadPmTimer() { return IoRead32(kPmTimerPort) & kPmTimerMask; }

// Basic algorithm: the timer's ticks are summed read by read, each
// difference taken modulo 2^24, so waits longer than one wrap (4.7 s) of
// the counter still end on time.
EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL*, UINT32 tickNumber) {
  const UINT64 target = (static_cast<UINT64>(tickNumber) * kPmTimerHz + 999999) / 1000000;
  UINT64 elapsed = 0;
  UINT32 previous = ReadPmTimer();
  while (elapsed < target) {
    CpuPause();
    const UINT32 current = ReadPmTimer();
    elapsed += (current - previous) & kPmTimerMask;
    previous = current;
  }
  return EFI_SUCCESS;
}

EFI_METRONOME_ARCH_PROTOCOL Metronome = {&WaitForTick, 10};

}  // namespace

extern "C" EFI_STATUS EFIAPI MetronomeArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_METRONOME_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Metronome);
}
