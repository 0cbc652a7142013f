#include "foundation/start/LibraryStartup.h"

#include "foundation/decompress/LzmaSection.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/volumes/ExtractionHandlers.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

UINT64 CalibrateTscFrequency() {
  constexpr UINT32 kTimerTicks = 363;
  constexpr UINT64 kIntervalsPerSecond = 9861;
  bool wereEnabled = SaveAndDisableInterrupts();
  UINT32 start = IoRead32(kAcpiPmTimerPort);
  UINT64 tscStart = ReadTsc();
  // Bit 23 of (start + 363 - now) turns on once the 24-bit counter has moved
  // past start + 363, wrap-around included.
  while (((start + kTimerTicks - IoRead32(kAcpiPmTimerPort)) & (1u << 23)) == 0) CpuPause();
  UINT64 tscEnd = ReadTsc();
  RestoreInterrupts(wereEnabled);
  return (tscEnd - tscStart) * kIntervalsPerSecond;
}

StepState LibraryStartup(const VOID* hobStart) {
  // 1. Library globals.
  LibImageHandle = FoundationImageHandle;
  LibSystemTable = SystemTableCopy;
  LibBootServices = BootServices;
  LibRuntimeServices = RuntimeServicesCopy;

  // 2. Time-stamp frequency: handed over, or calibrated.
  auto* tscHob = FindGuidHob(TscFrequencyHobGuid, HobList);
  if (tscHob != nullptr && GuidHobDataSize(tscHob) >= sizeof(UINT64)) {
    CopyMemory(&TscFrequency, GuidHobData(tscHob), sizeof(UINT64));
  } else {
    TscFrequency = CalibrateTscFrequency();
  }

  // 3. Platform values for the trace channel.
  TraceHubBase = 0;
  TraceSettings = 0;
  auto* values = FindGuidHob(PlatformValuesHobGuid, HobList);
  if (values != nullptr && GuidHobDataSize(values) >= 24) {
    auto* data = static_cast<const UINT8*>(GuidHobData(values));
    TraceSettings = data[19];
    CopyMemory(&TraceHubBase, data + 20, sizeof(UINT32));
  }

  // 4. Room for the GUID-defined section handlers; a failure shows up as a
  //    failed registration below.
  (void)GrowExtractionHandlerTable();

  // 5. ResetSystem reports until a reset driver provides it.
  RuntimeServicesCopy->ResetSystem = &ResetNotReady;

  // 6. The LZMA section handler (also published as a configuration table).
  EFI_STATUS lzma = RegisterLzmaExtraction();
  if (EFI_ERROR(lzma)) DebugPrint(DEBUG_ERROR, "library start-up: LZMA sections not registered (status 0x%lx)\n", lzma);
  DebugPrint(DEBUG_INIT, "library start-up: TSC frequency %lu Hz%a\n", TscFrequency,
             tscHob ? " (from hand-off)" : " (calibrated on the PM timer)");
  return StepState::Done;
}
