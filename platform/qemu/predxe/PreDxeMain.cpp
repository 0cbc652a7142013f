// The pre-DXE phase of the q35 machine, entered by the reset block in long
// mode on the early stack with the first 4 GiB identity-mapped: it makes the
// PM timer answer, reads the RAM layout from fw_cfg, finds the foundation in
// the flash volume, places and relocates it at the top of low RAM with the
// landed PE loader, describes the machine in a hand-off block list and
// enters the foundation. Nothing returns.
#include "foundation/image/PeLoader.h"
#include "pi/FirmwareVolume.h"
#include "platform/hob/HobBuilder.h"
#include "platform/qemu/FlashLayout.h"
#include "platform/qemu/QemuDebugConfig.h"
#include "platform/qemu/predxe/FlashVolume.h"
#include "platform/qemu/predxe/FwCfg.h"
#include "platform/qemu/predxe/Ich9.h"
#include "platform/qemu/predxe/MemoryPlan.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "uefi/Guids.h"

namespace {

constexpr UINTN kMaxE820Entries = 32;
constexpr UINTN kMaxRamRanges = 2 * kMaxE820Entries;
constexpr UINT64 kPageSize = 0x1000;
// The zero name: an ordinary allocation (PI).
constexpr EFI_GUID kPlainAllocation = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A list of its own for the pre-DXE phase's own debug output: just the
// configuration HOB that selects the legacy UART.
struct EarlyHobList {
  EFI_HOB_GUID_TYPE Config;
  UINT8 Data[sizeof(kQemuDebugOutputConfig)];
  EFI_HOB_GENERIC_HEADER End;
};
constexpr EarlyHobList kEarlyHobList = {
    {{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + sizeof(kQemuDebugOutputConfig), 0},
     DebugOutputConfigHobGuid},
    {kQemuDebugOutputConfig[0], kQemuDebugOutputConfig[1], kQemuDebugOutputConfig[2], kQemuDebugOutputConfig[3],
     kQemuDebugOutputConfig[4], kQemuDebugOutputConfig[5], kQemuDebugOutputConfig[6], kQemuDebugOutputConfig[7]},
    {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0}};
VOID* EarlyHobListPointer = const_cast<EarlyHobList*>(&kEarlyHobList);

[[noreturn]] void Stop(const char* why) {
  DebugPrint(DEBUG_ERROR, "q35 pre-DXE: %a; stopping\n", why);
  CpuDeadLoop();
}

UINT8 PhysicalAddressBits() {
  if (CpuId(0x80000000).Eax < 0x80000008) return 36;
  return static_cast<UINT8>(CpuId(0x80000008).Eax & 0xFF);
}

UINTN ReadRam(RamRange* ranges) {
  if (!FwCfgPresent()) Stop("QEMU's fw_cfg device does not answer");
  E820Entry entries[kMaxE820Entries];
  UINT16 selector = 0;
  UINT32 size = 0;
  UINTN count = 0;
  if (FwCfgFindFile("etc/e820", &selector, &size)) {
    count = size / sizeof(E820Entry);
    if (count > kMaxE820Entries) count = kMaxE820Entries;
    FwCfgRead(selector, entries, static_cast<UINT32>(count * sizeof(E820Entry)));
  } else {
    // Older machines: the RAM size item; q35 keeps at most 2 GiB below 4 GiB
    // when the rest does not fit under its 2.75 GiB limit.
    const UINT64 ram = FwCfgRamSize();
    const UINT64 low = ram >= 0xB0000000 ? 0x80000000 : ram;
    entries[0] = {0, low, kE820Ram};
    entries[1] = {0x100000000ull, ram - low, kE820Ram};
    count = 2;
  }
  return PlanRamRanges(entries, count, QEMU_MAPPED_LIMIT, ranges, kMaxRamRanges);
}

struct PlacedFoundation {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
  EFI_PHYSICAL_ADDRESS Entry;
};

// Places the foundation at the top of the range [bottom, top).
PlacedFoundation PlaceFoundation(const DxeCoreImage& core, UINT64 bottom, UINT64 top) {
  ImageSource source = {kImageSourceSignature, FALSE, core.Image, core.ImageSize};
  PeImageContext context = {};
  context.ReadImage = ReadFromBuffer;
  context.ReadContext = &source;
  if (EFI_ERROR(InspectImage(&context))) Stop("the foundation's PE32 section is not an image this loader takes");
  UINT64 alignment = context.SectionAlignment > kPageSize ? context.SectionAlignment : kPageSize;
  const UINT64 length = (context.LoadSize + kPageSize - 1) & ~(kPageSize - 1);
  if (top - bottom < length + alignment) Stop("low RAM is too small for the foundation");
  const UINT64 base = (top - length) & ~(alignment - 1);
  context.LoadBase = base;
  context.RunBase = 0;
  if (EFI_ERROR(LoadImageIntoBuffer(&context))) Stop("the foundation image could not be loaded");
  if (EFI_ERROR(RelocateImage(&context))) Stop("the foundation image could not be relocated");
  return {base, length, context.EntryAddress};
}

}  // namespace

// Called with the foundation placed and relocated, before it runs: a
// debugger attached at reset breaks here to load the foundation's symbols
// at `base`, so breakpoints in the foundation and its drivers resolve
// before the system table pointer exists (tools/gdb/efi_images.py).
extern "C" VOID PreDxeFoundationPlaced(UINT64 base, UINT64 length);
extern "C" __attribute__((noinline)) VOID PreDxeFoundationPlaced(UINT64 base, UINT64 length) {
  // Keeps the call and its arguments for the breakpoint.
  __asm__ volatile("" : : "r"(base), "r"(length) : "memory");
}

extern "C" [[noreturn]] VOID EFIAPI PreDxeEntry() {
  DebugOutputUseHobList(&EarlyHobListPointer);
  LegacyUartInitialize();
  DebugPrint(DEBUG_INFO, "q35 pre-DXE: long mode, first 4 GiB identity-mapped\n");

  if (!Ich9EnableAcpiIo()) Stop("no ICH9 LPC bridge at 0:1f.0 (run with -machine q35)");
  DebugPrint(DEBUG_INFO, "q35 pre-DXE: ACPI I/O at 0x%x, PM timer at 0x%x\n", kIch9AcpiIoBase, kIch9AcpiIoBase + 8);

  RamRange ranges[kMaxRamRanges];
  const UINTN rangeCount = ReadRam(ranges);
  const RamRange* low = RangeHolding(ranges, rangeCount, QEMU_HOB_LIST_BASE);
  if (low == nullptr) Stop("no RAM at the hand-off list's place (2 MiB)");
  const UINT64 lowTop = low->Base + low->Length;
  for (UINTN i = 0; i < rangeCount; ++i) {
    DebugPrint(DEBUG_INFO, "q35 pre-DXE: RAM [%016lx, %016lx)\n", ranges[i].Base, ranges[i].Base + ranges[i].Length);
  }

  DxeCoreImage core;
  auto* volume = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(static_cast<UINTN>(QEMU_FLASH_BASE));
  if (!FindDxeCore(volume, QEMU_FV_SIZE, &core)) Stop("no DXE-core file with a PE32 section in the flash volume");
  const UINT64 listEnd = QEMU_HOB_LIST_BASE + QEMU_HOB_LIST_CAPACITY;
  const PlacedFoundation foundation = PlaceFoundation(core, listEnd, lowTop);
  DebugPrint(DEBUG_INFO, "q35 pre-DXE: foundation %g at %lx (%lx bytes), entry %lx\n", &core.FileName,
             foundation.Base, foundation.Length, foundation.Entry);
  PreDxeFoundationPlaced(foundation.Base, foundation.Length);

  HobBuilder hobs(reinterpret_cast<VOID*>(static_cast<UINTN>(QEMU_HOB_LIST_BASE)), QEMU_HOB_LIST_CAPACITY,
                  QEMU_HOB_LIST_BASE, lowTop, foundation.Base);
  hobs.AddCpu(PhysicalAddressBits(), 16);
  for (UINTN i = 0; i < rangeCount; ++i) {
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, ranges[i].Base, ranges[i].Length);
  }
  hobs.AddResource(EFI_RESOURCE_FIRMWARE_DEVICE,
                   EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                       EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE,
                   QEMU_FLASH_BASE, QEMU_FLASH_SIZE);
  hobs.AddMemoryAllocation(kPlainAllocation, QEMU_PAGE_TABLE_BASE, QEMU_EARLY_TABLES_END - QEMU_PAGE_TABLE_BASE,
                           EfiBootServicesData);
  hobs.AddMemoryAllocation(EFI_HOB_MEMORY_ALLOC_STACK_GUID, QEMU_STACK_BASE, QEMU_STACK_TOP - QEMU_STACK_BASE,
                           EfiBootServicesData);
  hobs.AddModule(core.FileName, foundation.Base, foundation.Length, foundation.Entry);
  hobs.AddFv(QEMU_FLASH_BASE, volume->FvLength);
  hobs.AddGuid(DebugOutputConfigHobGuid, kQemuDebugOutputConfig, sizeof(kQemuDebugOutputConfig));
  VOID* list = hobs.Finish();
  if (list == nullptr) Stop("the hand-off list did not fit");
  DebugPrint(DEBUG_INFO, "q35 pre-DXE: hand-off list at %p (%lx bytes); entering the foundation\n", list,
             static_cast<UINT64>(hobs.Used()));

  auto* entry = reinterpret_cast<VOID(EFIAPI*)(VOID*)>(static_cast<UINTN>(foundation.Entry));
  entry(list);
  Stop("the foundation returned");
}
