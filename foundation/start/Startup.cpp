// FoundationEntry and the 27 steps of FoundationMain. Each step calls into
// the subsystem that owns it; this file only fixes the order, the arguments
// and what the next step relies on. Steps whose subsystem is not built yet
// say so on the debug output and change nothing.
#include "foundation/start/Startup.h"
#include "foundation/start/BootProfile.h"

#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/events/Timers.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/Emulator.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/start/LibraryStartup.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/decompress/UefiDecompress.h"
#include "foundation/volumes/ExtractionHandlers.h"
#include "foundation/volumes/VolumeStartup.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Exceptions.h"
#include "support/GuidNames.h"
#include "support/Library.h"
#include "support/MemoryOps.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

StepState StartupSteps[kStartupStepCount + 1];

namespace {

constexpr const char* kStepNames[kStartupStepCount + 1] = {
    "",
    "exception handling",
    "memory services",
    "system and runtime table copies",
    "foundation image record",
    "image emulator notification",
    "foundation image protection",
    "GCD maps and hand-off list copy",
    "library start-up",
    "configuration tables",
    "entry progress code",
    "system table pointer",
    "debug image information",
    "event services",
    "memory protection events",
    "vector hand-off table",
    "decompress protocol",
    "architectural protocol notifications",
    "firmware volumes from HOBs",
    "volume block notification",
    "guided section extraction protocols",
    "dispatcher volume notification",
    "built-in entries",
    "dispatcher",
    "architectural protocol check",
    "hand-off progress code",
    "boot device selection",
    "spin",
};

void Finish(unsigned step, StepState state) {
  StartupSteps[step] = state;
  const char* text = state == StepState::Done      ? "done"
                     : state == StepState::Skipped ? "skipped"
                                                   : "not built yet";
  DebugPrint(DEBUG_INIT, "DXE start-up %2u/%u %a: %a\n", step, kStartupStepCount, kStepNames[step], text);
  ProfileStepFinished(step);
}

[[maybe_unused]] void Pending(unsigned step) { Finish(step, StepState::NotBuiltYet); }

// Step 1: vector hand-off attributes into the vector records, then the
// handlers for as many vectors as the IDT holds.
StepState SetUpExceptions(const VOID* hobStart) {
  FillMemory8(ExceptionVectors, sizeof(ExceptionVectors), 0xFF);
  ExceptionData& data = FoundationExceptionData;
  data.VectorCount = kExceptionVectorCount;
  if (auto* hob = FindGuidHob(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, hobStart)) {
    auto* entry = static_cast<const EFI_VECTOR_HANDOFF_INFO*>(GuidHobData(hob));
    auto* end = reinterpret_cast<const EFI_VECTOR_HANDOFF_INFO*>(reinterpret_cast<const UINT8*>(entry) +
                                                                  GuidHobDataSize(hob));
    // The terminator ends the array; a list without one ends at the HOB's end.
    for (; entry + 1 <= end && entry->Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY; ++entry) {
      if (entry->Attribute > EFI_VECTOR_HANDOFF_HOOK_AFTER) {
        DebugPrint(DEBUG_ERROR, "vector hand-off: attribute 0x%x for vector %u; no exception handler installed\n",
                   entry->Attribute, entry->VectorNumber);
        return StepState::Skipped;
      }
      if (entry->VectorNumber < data.VectorCount) ExceptionVectors[entry->VectorNumber].Attribute = entry->Attribute;
    }
  }
  DescriptorTableRegister idtr = ReadIdtr();
  UINTN gates = (static_cast<UINTN>(idtr.Limit) + 1) / 16;
  if (gates < data.VectorCount) data.VectorCount = gates;
  return InstallExceptionHandling(data) ? StepState::Done : StepState::NotBuiltYet;
}

// Step 3: the system table and runtime services live in runtime pool so
// that they survive the end of boot services.
StepState CopyServiceTables() {
  auto* system = static_cast<EFI_SYSTEM_TABLE*>(
      AllocateCopyPool(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE), &SystemTableTemplate));
  auto* runtime = static_cast<EFI_RUNTIME_SERVICES*>(
      AllocateCopyPool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES), &RuntimeServicesTemplate));
  // Without a copy the template stays in force: every image is still
  // handed a system table, it just does not survive into runtime.
  if (runtime != nullptr) RuntimeServicesCopy = runtime;
  SystemTableCopy = system != nullptr ? system : &SystemTableTemplate;
  SystemTableCopy->RuntimeServices = RuntimeServicesCopy;
  if (system != nullptr && runtime != nullptr) return StepState::Done;
  // The report says which one is missing.
  DebugPrint(DEBUG_ERROR, "DXE start-up: no runtime pool for the %a copy; the build-time table stays in force\n",
             system == nullptr ? "system table" : "runtime services");
  return StepState::Skipped;
}

// Step 4: the foundation's own image record from its module HOB.
StepState FillFoundationImageRecord(const VOID* hobStart) {
  static EFI_GUID OwnFileName;
  auto* module = FindFoundationModuleHob(hobStart);
  if (module == nullptr) {
    // No path exists without it: the loaded image would describe nothing.
    DebugPrint(DEBUG_ERROR, "hand-off list has no module allocation HOB for the foundation image\n");
    return StepState::Skipped;
  }
  const auto& alloc = module->MemoryAllocationHeader;
  FoundationImage.EntryPoint = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(module->EntryPoint);
  FoundationImage.LoadedImage.ImageBase = reinterpret_cast<VOID*>(alloc.MemoryBaseAddress);
  FoundationImage.LoadedImage.ImageSize = alloc.MemoryLength;
  FoundationImage.LoadedImage.SystemTable = SystemTableCopy;
  FoundationImage.PagesBase = alloc.MemoryBaseAddress;
  FoundationImage.PageCount = EfiSizeToPages(alloc.MemoryLength);
  FoundationImage.SavedTpl = ActiveTpl;
  OwnFileName = module->ModuleName;
  FoundationOwnFileName = &OwnFileName;
  RunningImage = &FoundationImage;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = InstallInterfaceCommon(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &FoundationImage.LoadedImage, true);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_ERROR, "DXE start-up: no handle for the foundation image (status 0x%lx)\n", status);
    return StepState::Skipped;
  }
  FoundationImageHandle = handle;
  FoundationImage.Handle = handle;
  return StepState::Done;
}

// Step 5: emulators of other processor types are collected as they arrive.
StepState WatchForImageEmulators() {
  ResetEmulatorList();
  EFI_EVENT event = nullptr;
  EFI_STATUS status = CreateEventCommon(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnEmulatorArrival, nullptr, nullptr, &event);
  if (status == EFI_NOT_AVAILABLE_YET) return StepState::NotBuiltYet;
  if (EFI_ERROR(status)) return StepState::Skipped;
  status = RegisterProtocolNotify(const_cast<EFI_GUID*>(&ImageEmulatorProtocolGuid), event, &EmulatorRegistration);
  return EFI_ERROR(status) ? StepState::Skipped : StepState::Done;
}

// Step 11: one page on a 4 MiB boundary holding EFI_SYSTEM_TABLE_POINTER.
StepState PlaceSystemTablePointer() {
  constexpr UINTN kReservePages = 1025;
  constexpr UINT64 kBoundary = 0x400000;
  EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFFFFFFFFFFull;
  EFI_STATUS status = BootServices->AllocatePages(AllocateMaxAddress, EfiBootServicesData, kReservePages, &base);
  if (EFI_ERROR(status)) status = BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, kReservePages, &base);
  if (EFI_ERROR(status)) return StepState::Skipped;

  EFI_PHYSICAL_ADDRESS aligned = (base + kBoundary - 1) & ~(kBoundary - 1);
  UINTN pagesBelow = static_cast<UINTN>((aligned - base) / EFI_PAGE_SIZE);
  if (pagesBelow > 0) (void)BootServices->FreePages(base, pagesBelow);
  UINTN pagesAbove = kReservePages - 1 - pagesBelow;
  if (pagesAbove > 0) (void)BootServices->FreePages(aligned + EFI_PAGE_SIZE, pagesAbove);

  SystemTablePointerPage = reinterpret_cast<EFI_SYSTEM_TABLE_POINTER*>(aligned);
  SystemTablePointerPage->Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTablePointerPage->EfiSystemTableBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(SystemTableCopy);
  SystemTablePointerPage->Crc32 = 0;
  EFI_GUID guid = EFI_DEBUG_IMAGE_INFO_TABLE_GUID;
  (void)BootServices->InstallConfigurationTable(&guid, &DebugImageInfoTableHeader);
  return StepState::Done;
}

// Step 15: publish a pool copy of the vector hand-off array, terminator
// included.
StepState PublishVectorHandoffTable(const VOID* hobStart) {
  auto* hob = FindGuidHob(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, hobStart);
  if (hob == nullptr) return StepState::Skipped;
  auto* first = static_cast<const EFI_VECTOR_HANDOFF_INFO*>(GuidHobData(hob));
  UINTN available = GuidHobDataSize(hob) / sizeof(EFI_VECTOR_HANDOFF_INFO);
  UINTN count = 0;
  while (count < available && first[count].Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY) ++count;
  if (count < available) ++count;  // the terminator travels with the table
  VOID* copy = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, count * sizeof(EFI_VECTOR_HANDOFF_INFO), &copy))) {
    return StepState::Skipped;
  }
  CopyMemory(copy, first, count * sizeof(EFI_VECTOR_HANDOFF_INFO));
  EFI_GUID guid = EFI_VECTOR_HANDOFF_TABLE_GUID;
  (void)BootServices->InstallConfigurationTable(&guid, copy);
  return StepState::Done;
}

// Step 9: the foundation's own tables, in this order.
StepState PublishFoundationTables() {
  struct Publication {
    EFI_GUID Guid;
    VOID* Table;
  };
  Publication tables[] = {
      {EFI_DXE_SERVICES_TABLE_GUID, &DxeServicesTable},
      {EFI_HOB_LIST_GUID, HobList},
      {TypeBinSizesGuid, TypeBinSizes},
  };
  StepState state = StepState::Done;
  for (auto& entry : tables) {
    EFI_STATUS status = BootServices->InstallConfigurationTable(&entry.Guid, entry.Table);
    if (EFI_ERROR(status)) {
      DebugPrint(DEBUG_ERROR, "configuration table %08x not installed: status 0x%lx\n", entry.Guid.Data1, status);
      state = StepState::Skipped;
    }
  }
  return state;
}

// Step 13: empty notify queues, the timer-check event, then the idle event.
StepState StartEventServices() {
  InitializeNotifyQueues();
  StepState state = StepState::Done;
  if (EFI_ERROR(CreateTimerCheckEvent())) {
    DebugPrint(DEBUG_ERROR, "DXE start-up: no timer-check event; timer events will not fire\n");
    state = StepState::Skipped;
  }
  if (EFI_ERROR(CreateIdleEvent())) state = StepState::Skipped;
  return state;
}

// Step 17: both tables are watched; the events are not signalled now.
StepState TrackArchProtocols() {
  RegisterArchNotifications(ArchProtocolTable);
  RegisterArchNotifications(OptionalArchProtocolTable);
  return StepState::Done;
}

// Step 24: the first missing required protocol is reported, once.
StepState CheckArchProtocols() {
  const ArchProtocolEntry* missing = FirstMissingArchProtocol();
  if (missing == nullptr) return StepState::Done;
  const char* name = GuidName(*missing->Guid);
  DebugPrint(DEBUG_ERROR, "DXE start-up: architectural protocol %a did not arrive\n", name != nullptr ? name : "?");
  ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_EC_NO_ARCH,
               &FoundationCallerId, nullptr);
  return StepState::Skipped;
}

StepState RunBuiltInEntries() {
  for (const EFI_IMAGE_ENTRY_POINT* entry = BuiltInEntryTable; *entry != nullptr; ++entry) {
    (void)(*entry)(FoundationImageHandle, SystemTableCopy);
  }
  return StepState::Done;
}

}  // namespace

EFI_SYSTEM_TABLE_POINTER* SystemTablePointerPage = nullptr;
EFI_DEBUG_IMAGE_INFO_TABLE_HEADER DebugImageInfoTableHeader = {0, 0, nullptr};
const EFI_GUID* FoundationOwnFileName = nullptr;

const char* StartupStepName(unsigned step) { return step <= kStartupStepCount ? kStepNames[step] : ""; }

extern "C" VOID EFIAPI FoundationEntry(VOID* HobStart) {
  HobList = HobStart;
  FoundationMain(HobStart);
}

void FoundationMain(VOID* HobStart) {
  // A fresh boot starts from the build-time state of every table.
  ResetStartupGlobals();
  ProfileBootStart();
  HobList = HobStart;
  DebugOutputUseHobList(&HobList);
  ResetExceptionHandling();
  SystemTablePointerPage = nullptr;
  DebugImageInfoTableHeader = {0, 0, nullptr};
  FindExceptionImage = &FindLoadedImageAt;
  FoundationOwnFileName = nullptr;
  for (auto& state : StartupSteps) state = StepState::NotRun;

  Finish(1, SetUpExceptions(HobStart));
  // Base and length of the initial range, for GCD initialisation (step 7).
  EFI_PHYSICAL_ADDRESS initialRangeBase = 0;
  UINT64 initialRangeLength = 0;
  Finish(2, InitializeMemoryServices(HobStart, &initialRangeBase, &initialRangeLength) ? StepState::Done
                                                                                       : StepState::Skipped);
  Finish(3, CopyServiceTables());
  Finish(4, FillFoundationImageRecord(HobStart));
  Finish(5, WatchForImageEmulators());
  // No effect before the processor driver arrives; it catches up then.
  ProtectFoundationImage();
  Finish(6, StepState::Done);
  // From here on HobStart (and HobList) designate the pool copy of the list.
  Finish(7, EFI_ERROR(InitializeGcdServices(&HobStart, initialRangeBase, initialRangeLength)) ? StepState::Skipped
                                                                                              : StepState::Done);
  Finish(8, LibraryStartup(HobStart));
  Finish(9, PublishFoundationTables());
  ReportStatus(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_PC_ENTRY_POINT, &FoundationCallerId,
               nullptr);
  Finish(10, StepState::Done);
  Finish(11, PlaceSystemTablePointer());
  // Without its image handle (step 4 skipped) the foundation has no entry a
  // debugger could match to a loaded image.
  if (FoundationImageHandle != nullptr) AddDebugImageEntry(&FoundationImage.LoadedImage, FoundationImageHandle);
  Finish(12, FoundationImageHandle != nullptr ? StepState::Done : StepState::Skipped);
  Finish(13, StartEventServices());
  Finish(14, ArmMemoryProtection() ? StepState::Done : StepState::Skipped);
  Finish(15, PublishVectorHandoffTable(HobStart));
  Finish(16, EFI_ERROR(InstallDecompressProtocol()) ? StepState::Skipped : StepState::Done);
  Finish(17, TrackArchProtocols());
  CreateVolumesFromHobs(HobList);
  Finish(18, StepState::Done);
  Finish(19, ArmVolumeReaders() ? StepState::Done : StepState::Skipped);
  Finish(20, InstallFoundationExtractor() ? StepState::Done : StepState::Skipped);
  Finish(21, ArmDispatcher() ? StepState::Done : StepState::Skipped);
  Finish(22, RunBuiltInEntries());
  // Nothing to start is not a failure of the step.
  (void)Dispatch();
  Finish(23, StepState::Done);
  HandOffToBootDeviceSelection();
}

void HandOffToBootDeviceSelection() {
  Finish(24, CheckArchProtocols());
  ReportStatus(EFI_PROGRESS_CODE, EFI_SOFTWARE_DXE_CORE | EFI_SW_DXE_CORE_PC_HANDOFF_TO_NEXT, &FoundationCallerId,
               nullptr);
  Finish(25, StepState::Done);
  if (BdsArch != nullptr) {
    // Marked before the call: a boot device selection that works does not
    // come back.
    Finish(26, StepState::Done);
    BdsArch->Entry(BdsArch);
  } else {
    // Handing over is impossible, which is a fatal start-up fault.
    DebugPrint(DEBUG_ERROR, "DXE start-up: no boot device selection protocol arrived; halting\n");
    Finish(26, StepState::Skipped);
  }
  Finish(27, StepState::Done);
  for (;;) CpuDeadLoop();
}
