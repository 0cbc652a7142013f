// The q35 timer driver: EFI_TIMER_ARCH_PROTOCOL on channel 0 of the 8254
// interval timer (1.193182 MHz), whose IRQ 0 reaches the processor through
// the 8259 interrupt controllers, remapped to vectors 0x20-0x2F (the local
// APIC passes them on through LINT0 in ExtINT mode). Depends on the CPU
// architectural protocol for the vector.
#include "pi/CpuArch.h"
#include "pi/TimerArch.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT16 kPitChannel0 = 0x40;
constexpr UINT16 kPitMode = 0x43;
constexpr UINT8 kPitChannel0RateGenerator = 0x34;  // channel 0, low then high byte, mode 2, binary
constexpr UINT64 kPitHz = 1193182;
constexpr UINT16 kPicMasterCommand = 0x20, kPicMasterData = 0x21;
constexpr UINT16 kPicSlaveCommand = 0xA0, kPicSlaveData = 0xA1;
constexpr UINT8 kPicEndOfInterrupt = 0x20;
constexpr UINT8 kMasterVectorBase = 0x20, kSlaveVectorBase = 0x28;
constexpr EFI_EXCEPTION_TYPE kTimerVector = kMasterVectorBase + 0;
constexpr UINT64 kLocalApicLint0 = 0xFEE00350;
constexpr UINT32 kLint0ExtInt = 0x700;
constexpr UINT64 kDefaultPeriod = 100000;  // 10 ms in 100 ns units
// The longest period the 16-bit counter gives: 65536 ticks.
constexpr UINT64 kMaxPeriod = 65536ull * 10000000 / kPitHz;

EFI_CPU_ARCH_PROTOCOL* Cpu = nullptr;
// Read by the interrupt handler; changed with interrupts off.
EFI_TIMER_NOTIFY NotifyFunction = nullptr;
UINT64 TimerPeriod = 0;

void InitializeInterruptControllers() {
  // ICW1: edge triggered, cascade, ICW4 follows; ICW2: vector bases;
  // ICW3: slave on IRQ 2; ICW4: 8086 mode. Then everything masked but the
  // cascade line.
  IoWrite8(kPicMasterCommand, 0x11);
  IoWrite8(kPicSlaveCommand, 0x11);
  IoWrite8(kPicMasterData, kMasterVectorBase);
  IoWrite8(kPicSlaveData, kSlaveVectorBase);
  IoWrite8(kPicMasterData, 0x04);
  IoWrite8(kPicSlaveData, 0x02);
  IoWrite8(kPicMasterData, 0x01);
  IoWrite8(kPicSlaveData, 0x01);
  IoWrite8(kPicMasterData, 0xFB);
  IoWrite8(kPicSlaveData, 0xFF);
  MmioWrite32(kLocalApicLint0, kLint0ExtInt);
}

void MaskTimerIrq(bool masked) {
  const UINT8 mask = IoRead8(kPicMasterData);
  IoWrite8(kPicMasterData, masked ? static_cast<UINT8>(mask | 1) : static_cast<UINT8>(mask & ~1));
}

VOID EFIAPI TimerInterrupt(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  const EFI_TPL saved = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  IoWrite8(kPicMasterCommand, kPicEndOfInterrupt);
  if (NotifyFunction != nullptr) NotifyFunction(TimerPeriod);
  LibBootServices->RestoreTPL(saved);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY notify) {
  if (notify != nullptr && NotifyFunction != nullptr) return EFI_ALREADY_STARTED;
  if (notify == nullptr && NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
  const bool wereEnabled = SaveAndDisableInterrupts();
  NotifyFunction = notify;
  RestoreInterrupts(wereEnabled);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 period) {
  const bool wereEnabled = SaveAndDisableInterrupts();
  if (period == 0) {
    MaskTimerIrq(true);
    TimerPeriod = 0;
  } else {
    // A period beyond the counter's reach runs at the longest one.
    if (period > kMaxPeriod) period = kMaxPeriod;
    UINT64 count = (period * kPitHz + 5000000) / 10000000;
    if (count == 0) count = 1;
    IoWrite8(kPitMode, kPitChannel0RateGenerator);
    IoWrite8(kPitChannel0, static_cast<UINT8>(count));         // 65536 is written as 0
    IoWrite8(kPitChannel0, static_cast<UINT8>(count >> 8));
    TimerPeriod = count * 10000000 / kPitHz;
    MaskTimerIrq(false);
  }
  RestoreInterrupts(wereEnabled);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  if (period == nullptr) return EFI_INVALID_PARAMETER;
  *period = TimerPeriod;
  return EFI_SUCCESS;
}

// A tick now, as if the interrupt had come (with the period elapsed so far
// taken as none).
EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) {
  const EFI_TPL saved = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  if (NotifyFunction != nullptr) NotifyFunction(0);
  LibBootServices->RestoreTPL(saved);
  return EFI_SUCCESS;
}

EFI_TIMER_ARCH_PROTOCOL TimerArch = {RegisterHandler, SetTimerPeriod, GetTimerPeriod, GenerateSoftInterrupt};

}  // namespace

extern "C" EFI_STATUS EFIAPI Timer8254Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  EFI_STATUS status =
      LibBootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_CPU_ARCH_PROTOCOL_GUID), nullptr, reinterpret_cast<VOID**>(&Cpu));
  if (EFI_ERROR(status)) return status;  // the dependency expression names it
  const bool wereEnabled = SaveAndDisableInterrupts();
  InitializeInterruptControllers();
  RestoreInterrupts(wereEnabled);
  status = Cpu->RegisterInterruptHandler(Cpu, kTimerVector, TimerInterrupt);
  if (EFI_ERROR(status)) return status;
  (void)SetTimerPeriod(&TimerArch, kDefaultPeriod);
  EFI_HANDLE handle = nullptr;
  status = LibBootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&EFI_TIMER_ARCH_PROTOCOL_GUID),
                                                     EFI_NATIVE_INTERFACE, &TimerArch);
  DebugPrint(DEBUG_INFO, "q35 timer: 8254 channel 0 through the 8259 at vector 0x%x, period %lu us: %r\n",
             static_cast<UINT32>(kTimerVector), TimerPeriod / 10, status);
  return status;
}
