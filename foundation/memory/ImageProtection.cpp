// Image protection: code sections read-only, the rest of each image
// non-executable; and the runtime image records the attributes table is
// built from.
#include "foundation/memory/ImageProtection.h"

#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/Pool.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/PeImage.h"

// --- State (reset at every boot) --------------------------------------------
UINT32 ImageProtectionPolicy = 0;
// Records of images that GuardImage has protected, in the order they were guarded. The list owns
// its records until UnguardImage frees them, and it must be initialized before the first insert.
ListEntry ProtectedImages;
// RuntimeImageRecords, RuntimeImageRecordCount and LargestCodeSectionCount
// are guarded by RuntimeRecordsLock.
ListEntry RuntimeImageRecords;
UINTN RuntimeImageRecordCount = 0;
// A high-water mark: tracking raises it and untracking does not lower it.
UINTN LargestCodeSectionCount = 0;
// Turned off by TrackRuntimeImage when an image cannot be described, and turned on again by
// ResetMemoryProtection.
BOOLEAN ImageRecordsEnabled = TRUE;
// Once this is set, tracking and untracking do nothing, so the runtime records stay as they are.
BOOLEAN EndOfDxeReached = FALSE;
BOOLEAN ReadyToBootReached = FALSE;
BOOLEAN ExitBootServicesDone = FALSE;
UINT32 AttributesTableFlags = EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD;
EFI_MEMORY_ATTRIBUTES_TABLE* InstalledAttributesTable = nullptr;

TplLock RuntimeRecordsLock = MakeTplLock(TPL_NOTIFY);

namespace {

// Live from ArmMemoryProtection until OnCpuArrival closes it.
EFI_EVENT CpuArrivalEvent = nullptr;
VOID* CpuArrivalRegistration = nullptr;

// Caching bits the GCD keeps, and the protection bits a request may set.
constexpr UINT64 kCachingAttributes = 0x101F;
// EFI_MEMORY_XP and EFI_MEMORY_RO, the two bits GuardImage asks for, both lie inside this mask;
// bits outside it are dropped from a request.
constexpr UINT64 kProtectionAttributes = 0xE6000;
constexpr UINT32 kSectionExecute = 0x20000000;
constexpr UINT32 kSectionWrite = 0x80000000;
constexpr UINT32 kSectionContainsCode = 0x00000020;

// The alignment must be a power of two, as the mask depends on it. AlignUp(0x1234, 0x1000)
// computes 0x2233 and clears the low 12 bits, giving 0x2000; 0 and aligned values stay as they
// are.
UINT64 AlignUp(UINT64 value, UINT64 alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

ImageProtectionRecord* ProtectionRecordOf(ListEntry* link) {
  return LIST_RECORD(link, ImageProtectionRecord, Link);
}
CodeSectionRecord* SectionOf(ListEntry* link) {
  return LIST_RECORD(link, CodeSectionRecord, Link);
}

// The section headers of the PE image at `base`, read only inside `size`
// bytes. False when there is no PE header there.
struct PeSections {
  // Points into the loaded image, not at a copy, so it is good for as long as the image memory is.
  // Headers are copied out before use because the address may not be aligned.
  const EFI_IMAGE_SECTION_HEADER* First;
  UINTN Count;
  UINT32 SectionAlignment;
};

// Accepts an image that starts with a DOS header, which gives the offset of the PE header, and one
// that starts with the PE signature itself, where the offset stays 0. Fields of out may already be
// written when it returns false.
bool FindPeSections(EFI_PHYSICAL_ADDRESS base, UINT64 size, PeSections* out) {
  const auto* bytes = reinterpret_cast<const UINT8*>(static_cast<UINTN>(base));
  // The size test covers the reads of the magic and of the PE offset, both inside the DOS header.
  if (bytes == nullptr || size < sizeof(EFI_IMAGE_DOS_HEADER)) return false;
  UINT64 peOffset = 0;
  UINT16 magic = 0;
  CopyMemory(&magic, bytes, sizeof(magic));
  if (magic == EFI_IMAGE_DOS_SIGNATURE) {
    UINT32 lfanew = 0;
    CopyMemory(&lfanew, bytes + kDosNtHeaderOffsetField, sizeof(lfanew));
    peOffset = lfanew;
  }
  // Signature, file header and the optional header's magic and alignment.
  constexpr UINT64 kFixed = sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER);
  // Comparing the offset first keeps the subtraction from wrapping. FileAlignment directly follows
  // SectionAlignment, so reaching its offset means SectionAlignment is fully inside: 4 + 20 + 36,
  // or 60 bytes from the signature on.
  if (peOffset > size || size - peOffset < kFixed + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, FileAlignment)) return false;
  UINT32 signature = 0;
  CopyMemory(&signature, bytes + peOffset, sizeof(signature));
  if (signature != EFI_IMAGE_NT_SIGNATURE) return false;
  EFI_IMAGE_FILE_HEADER file;
  CopyMemory(&file, bytes + peOffset + sizeof(UINT32), sizeof(file));
  // SectionAlignment sits at the same offset in PE32 and PE32+.
  static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment) ==
                offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment));
  CopyMemory(&out->SectionAlignment, bytes + peOffset + kFixed + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment),
             sizeof(out->SectionAlignment));
  // The section table starts after the optional header, whose length the file header gives; it
  // differs between PE32 and PE32+, so a sizeof would not do.
  const UINT64 sectionsOffset = peOffset + kFixed + file.SizeOfOptionalHeader;
  const UINT64 sectionsBytes = static_cast<UINT64>(file.NumberOfSections) * sizeof(EFI_IMAGE_SECTION_HEADER);
  // Every term came from a 16-bit or 32-bit field, so the 64-bit sums cannot wrap. The offset is
  // checked before it is subtracted from the size.
  if (sectionsOffset > size || size - sectionsOffset < sectionsBytes) return false;
  out->First = reinterpret_cast<const EFI_IMAGE_SECTION_HEADER*>(bytes + sectionsOffset);
  out->Count = file.NumberOfSections;
  return true;
}

// Empties the list but keeps the record. The safe walk is needed because each link lives in the
// section being freed.
void FreeSections(ImageProtectionRecord& record) {
  ForEachLinkSafe(&record.CodeSections, [](ListEntry* link) {
    CodeSectionRecord* section = SectionOf(link);
    RemoveEntryList(link);
    // Cleared before the free, so a stale pointer to the section no longer carries a valid
    // signature for CheckRecordList to accept.
    section->Signature = 0;
    (void)FreePool(section);
  });
  record.CodeSectionCount = 0;
}

// Does not unlink the record: a caller that has put it on a list must take it off first. Sections
// go first, as they are reachable just through the record.
void FreeRecord(ImageProtectionRecord* record) {
  FreeSections(*record);
  record->Signature = 0;
  (void)FreePool(record);
}

// Makes a record with an empty section list that is on no list yet. The caller owns it until it is
// inserted, and Link is not set here.
ImageProtectionRecord* NewRecord(EFI_PHYSICAL_ADDRESS base, UINT64 size) {
  auto* record = static_cast<ImageProtectionRecord*>(AllocateBootServicesPool(sizeof(ImageProtectionRecord)));
  if (record == nullptr) return nullptr;
  record->Signature = kImageProtectionRecordSignature;
  record->ImageBase = base;
  record->ImageSize = size;
  record->CodeSectionCount = 0;
  InitializeList(&record->CodeSections);
  return record;
}

// Which sections count as code, and how their size is measured.
enum class CodeRule { Protection, Runtime };

// Adds a CodeSectionRecord per code section. False on a pool failure.
bool CollectCodeSections(ImageProtectionRecord& record, const PeSections& pe, CodeRule rule) {
  for (UINTN i = 0; i < pe.Count; ++i) {
    EFI_IMAGE_SECTION_HEADER header;
    CopyMemory(&header, &pe.First[i], sizeof(header));
    // Protection wants sections that are executable and not writable, since they are about to
    // become read-only: 0x60000020 masks to 0x20000000 and counts, 0xE0000020 masks to 0xA0000000
    // and does not. Runtime looks at the contains-code flag alone, so both would count there.
    const bool code = rule == CodeRule::Protection
                          ? (header.Characteristics & (kSectionExecute | kSectionWrite)) == kSectionExecute
                          : (header.Characteristics & kSectionContainsCode) != 0;
    if (!code) continue;
    auto* section = static_cast<CodeSectionRecord*>(AllocateBootServicesPool(sizeof(CodeSectionRecord)));
    // Sections added so far stay on the record; DescribeImage frees them with it.
    if (section == nullptr) return false;
    section->Signature = kCodeSectionRecordSignature;
    section->Base = record.ImageBase + header.VirtualAddress;
    // Measured from the raw size, rounded up: 0x1A00 bytes become 0x2000 with an alignment of
    // 0x1000. A raw size of 0 stays 0 and is rejected later by SortAndValidateSections.
    section->Size = AlignUp(header.SizeOfRawData, rule == CodeRule::Protection ? pe.SectionAlignment : EFI_PAGE_SIZE);
    InsertTailList(&record.CodeSections, &section->Link);
    ++record.CodeSectionCount;
  }
  return true;
}

// Exchange sort by base (the lists are short), then the checks every later
// use relies on: non-empty, inside the image, no wrap, no overlap.
bool SortAndValidateSections(ImageProtectionRecord& record) {
  for (ListEntry* a = record.CodeSections.Forward; a != &record.CodeSections; a = a->Forward) {
    for (ListEntry* b = a->Forward; b != &record.CodeSections; b = b->Forward) {
      CodeSectionRecord* first = SectionOf(a);
      CodeSectionRecord* second = SectionOf(b);
      if (second->Base < first->Base) {
        // Swaps the contents and leaves the links alone, so both loops can go on walking the same
        // nodes.
        const EFI_PHYSICAL_ADDRESS base = first->Base;
        const UINT64 size = first->Size;
        first->Base = second->Base;
        first->Size = second->Size;
        second->Base = base;
        second->Size = size;
      }
    }
  }
  const UINT64 imageEnd = record.ImageBase + record.ImageSize;
  // Starting at the image base lets the first section begin right there. Later sections may touch
  // but not overlap: after 0x1000 to 0x2FFF, a base of 0x3000 passes and 0x2000 fails.
  UINT64 previousEnd = record.ImageBase;
  for (ListEntry* link : ListRange{&record.CodeSections}) {
    const CodeSectionRecord* section = SectionOf(link);
    if (section->Size == 0 || section->Base < record.ImageBase || section->Base >= imageEnd) return false;
    // The first test catches a sum that wraps past 64 bits, which would otherwise look like a
    // small end and pass the second.
    if (section->Base + section->Size < section->Base || section->Base + section->Size > imageEnd) return false;
    if (section->Base < previousEnd) return false;
    previousEnd = section->Base + section->Size;
  }
  return true;
}

// A record of `image` with its code sections collected by `rule`, sorted
// and validated; NULL on any failure (nothing is left allocated). Sets
// `*undescribable` when the image cannot be described at all (no PE header
// counts as a plain failure).
ImageProtectionRecord* DescribeImage(EFI_PHYSICAL_ADDRESS base, UINT64 size, CodeRule rule, bool* undescribable) {
  *undescribable = false;
  ImageProtectionRecord* record = NewRecord(base, size);
  if (record == nullptr) return nullptr;
  PeSections pe;
  if (!FindPeSections(base, size, &pe)) {
    FreeRecord(record);
    return nullptr;
  }
  // Page attributes cannot separate code from data that shares a page, so sections must start on
  // page boundaries: with 4 KiB pages, 0x1000 and 0x2000 pass and 0x200 fails. Zero is tested by
  // itself because its remainder is 0 too.
  if (pe.SectionAlignment == 0 || pe.SectionAlignment % EFI_PAGE_SIZE != 0) {
    *undescribable = true;
    FreeRecord(record);
    return nullptr;
  }
  if (!CollectCodeSections(*record, pe, rule)) {
    FreeRecord(record);
    return nullptr;
  }
  // Without code there is nothing to tell apart from data, and the image is reported as
  // undescribable rather than as a plain failure.
  if (record->CodeSectionCount == 0) {
    *undescribable = true;
    FreeRecord(record);
    return nullptr;
  }
  // A bad section layout counts as a plain failure: undescribable stays false, so
  // TrackRuntimeImage skips the image but leaves the records enabled.
  if (!SortAndValidateSections(*record)) {
    FreeRecord(record);
    return nullptr;
  }
  return record;
}

// Compares addresses, so a copy of the foundation's loaded-image structure would not match.
bool IsFoundationImage(const EFI_LOADED_IMAGE_PROTOCOL* image) {
  return image == &FoundationImage.LoadedImage;
}

bool FromFirmwareVolume(const EFI_DEVICE_PATH_PROTOCOL* devicePath) {
  if (devicePath == nullptr) return false;
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  // LocateDevicePath advances the pointer it is given, so it gets a local one and the caller's
  // path pointer does not move.
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(devicePath);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(LocateDevicePath(&fv2, &remaining, &handle))) return false;
  // A test open just asks whether the handle carries the protocol; it registers no use, so there
  // is nothing to close afterwards.
  return !EFI_ERROR(OpenProtocol(handle, &fv2, nullptr, FoundationImageHandle, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

VOID EFIAPI OnCpuArrival(EFI_EVENT event, VOID*) {
  EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  VOID* cpu = nullptr;
  // When the protocol cannot be found, the event is left open so that a later signal can try
  // again.
  if (EFI_ERROR(LocateProtocol(&cpuGuid, nullptr, &cpu)) || cpu == nullptr) return;
  // Must be set before the loop, because GuardImage returns at once while CpuArch is null.
  CpuArch = static_cast<EFI_CPU_ARCH_PROTOCOL*>(cpu);
  if (ImageProtectionPolicy != 0) {
    // Images loaded before the processor driver are caught up now.
    EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EFI_GUID pathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (!EFI_ERROR(LocateHandleBuffer(ByProtocol, &loadedGuid, nullptr, &count, &handles))) {
      for (UINTN i = 0; i < count; ++i) {
        VOID* image = nullptr;
        if (EFI_ERROR(HandleProtocol(handles[i], &loadedGuid, &image)) || image == nullptr) continue;
        VOID* path = nullptr;
        // An image without a device path is still passed on with a null path, which
        // FromFirmwareVolume answers with false.
        if (EFI_ERROR(HandleProtocol(handles[i], &pathGuid, &path))) path = nullptr;
        GuardImage(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(image), static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path));
      }
      (void)FreePool(handles);
    }
  }
  // Runs once: the processor driver arrives once.
  (void)CloseEvent(event);
  CpuArrivalEvent = nullptr;
}

}  // namespace

// Returns 1 when the image is to be protected and 0 when not. The origin selects one bit of
// ImageProtectionPolicy: with just kProtectVolumeImages set, a firmware volume image gives 1 and
// an image from elsewhere gives 0.
UINT32 ImageGuardPolicy(const EFI_LOADED_IMAGE_PROTOCOL* image, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                        ImageOrigin known) {
  if (SmmBase2 != nullptr) {
    BOOLEAN inSmram = FALSE;
    // While running inside SMRAM the answer is 0 whatever the policy says. A failing InSmm call
    // counts as being outside.
    if (!EFI_ERROR(SmmBase2->InSmm(SmmBase2, &inSmram)) && inSmram) return 0;
  }
  // The known origin and the pointer comparison come first, so the device path is looked up just
  // when neither has settled the matter.
  const UINT32 origin = known == ImageOrigin::FirmwareVolume || IsFoundationImage(image) || FromFirmwareVolume(devicePath)
                            ? kProtectVolumeImages
                            : kProtectOtherImages;
  return (ImageProtectionPolicy & origin) != 0 ? 1 : 0;
}

// Needs a non-null CpuArch, which both callers check. Caching and protection go to the processor
// driver in one value, so the caching bits are read back from the GCD and passed along; without
// them a protection change would also alter caching. Attributes of 0 therefore drop the protection
// and keep the caching.
EFI_STATUS ApplyImageAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  EFI_STATUS status = GetMemorySpaceDescriptor(base, &descriptor);
  if (EFI_ERROR(status)) return status;
  return CpuArch->SetMemoryAttributes(CpuArch, base, length,
                                      (descriptor.Attributes & kCachingAttributes) | (attributes & kProtectionAttributes));
}

// Basic algorithm: a cursor walks the sorted code sections from the image
// base; every gap before a section becomes non-executable, every section
// read-only, and what follows the last section non-executable up to the
// page-aligned image end.
void GuardImage(const EFI_LOADED_IMAGE_PROTOCOL* image, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                ImageOrigin origin) {
  // An image skipped for lack of a processor driver is not lost: OnCpuArrival calls here again for
  // the loaded images.
  if (CpuArch == nullptr || image == nullptr || ImageGuardPolicy(image, devicePath, origin) == 0) return;
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image->ImageBase);
  bool undescribable = false;
  ImageProtectionRecord* record = DescribeImage(base, image->ImageSize, CodeRule::Protection, &undescribable);
  if (record == nullptr) return;
  // Rounded after the sections were validated against the true size. The record keeps the rounded
  // size, so UnguardImage later covers the same tail page.
  record->ImageSize = AlignUp(record->ImageSize, EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS cursor = base;
  // For an image at 0x100000 of 0x5000 bytes with code at 0x101000 of 0x2000 bytes, 0x100000 to
  // 0x100FFF becomes non-executable, 0x101000 to 0x102FFF read-only and 0x103000 to 0x104FFF
  // non-executable.
  for (ListEntry* link : ListRange{&record->CodeSections}) {
    const CodeSectionRecord* section = SectionOf(link);
    // A section that begins at the cursor leaves no gap, and a zero-length request is avoided.
    if (section->Base > cursor) (void)ApplyImageAttributes(cursor, section->Base - cursor, EFI_MEMORY_XP);
    (void)ApplyImageAttributes(section->Base, section->Size, EFI_MEMORY_RO);
    cursor = section->Base + section->Size;
  }
  const EFI_PHYSICAL_ADDRESS end = base + record->ImageSize;
  if (end > cursor) (void)ApplyImageAttributes(cursor, end - cursor, EFI_MEMORY_XP);
  // The list owns the record from here on.
  InsertTailList(&ProtectedImages, &record->Link);
}

// Finds the record by image base alone. An image that was never guarded has no record, and the
// call then changes nothing.
void UnguardImage(const EFI_LOADED_IMAGE_PROTOCOL* image) {
  if (image == nullptr) return;
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image->ImageBase);
  for (ListEntry* link : ListRange{&ProtectedImages}) {
    ImageProtectionRecord* record = ProtectionRecordOf(link);
    if (record->ImageBase != base) continue;
    // Lifts read-only and non-executable from the whole image in one call, so that its memory can
    // be written and reused.
    if (CpuArch != nullptr) (void)ApplyImageAttributes(record->ImageBase, record->ImageSize, 0);
    RemoveEntryList(&record->Link);
    FreeRecord(record);
    // The walk must end here, since the link it stands on was freed with the record.
    return;
  }
}

void TrackRuntimeImage(const EFI_RUNTIME_IMAGE_ENTRY* image) {
  if (EndOfDxeReached || image == nullptr) return;
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image->ImageBase);
  bool undescribable = false;
  // Built before the lock is taken, so parsing and pool work happen outside it and the lock covers
  // just the insertion.
  ImageProtectionRecord* record = DescribeImage(base, image->ImageSize, CodeRule::Runtime, &undescribable);
  if (record == nullptr) {
    // An image the table cannot describe makes the whole table wrong.
    if (undescribable) ImageRecordsEnabled = FALSE;
    return;
  }
  TplGuard guard(RuntimeRecordsLock);
  // Sorted by image base.
  ListEntry* before = &RuntimeImageRecords;
  for (ListEntry* link : ListRange{&RuntimeImageRecords}) {
    if (ProtectionRecordOf(link)->ImageBase > base) {
      // Inserting at the tail of a link places the record in front of it: with records at 0x1000
      // and 0x3000, a new one at 0x2000 goes before 0x3000. If no base is higher, before is still
      // the list head and the record goes last.
      before = link;
      break;
    }
  }
  InsertTailList(before, &record->Link);
  ++RuntimeImageRecordCount;
  if (record->CodeSectionCount > LargestCodeSectionCount) LargestCodeSectionCount = record->CodeSectionCount;
}

void UntrackRuntimeImage(const EFI_RUNTIME_IMAGE_ENTRY* image) {
  if (EndOfDxeReached || image == nullptr) return;
  const auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image->ImageBase);
  TplGuard guard(RuntimeRecordsLock);
  for (ListEntry* link : ListRange{&RuntimeImageRecords}) {
    ImageProtectionRecord* record = ProtectionRecordOf(link);
    // Base and size must both match. The size compares equal because TrackRuntimeImage stores it
    // unrounded, unlike GuardImage.
    if (record->ImageBase != base || record->ImageSize != image->ImageSize) continue;
    RemoveEntryList(&record->Link);
    FreeRecord(record);
    --RuntimeImageRecordCount;
    return;
  }
}

// Needs no device path, because ImageGuardPolicy knows the foundation by its address and treats it
// as a volume image. It has no effect while CpuArch is null.
void ProtectFoundationImage() {
  GuardImage(&FoundationImage.LoadedImage, nullptr);
}

// Puts the state back to its starting values. The lists are emptied by initializing their heads,
// which forgets old records without freeing them, so it belongs at the start of a boot and not in
// the middle of one.
void ResetMemoryProtection() {
  ImageProtectionPolicy = 0;
  InitializeList(&ProtectedImages);
  InitializeList(&RuntimeImageRecords);
  RuntimeImageRecordCount = 0;
  LargestCodeSectionCount = 0;
  ImageRecordsEnabled = TRUE;
  EndOfDxeReached = FALSE;
  ReadyToBootReached = FALSE;
  ExitBootServicesDone = FALSE;
  AttributesTableFlags = EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD;
  InstalledAttributesTable = nullptr;
  RuntimeRecordsLock = MakeTplLock(TPL_NOTIFY);
  CpuArrivalEvent = nullptr;
  CpuArrivalRegistration = nullptr;
}

// Returns false as soon as one event or the registration fails; events created before that point
// stay in place.
bool ArmMemoryProtection() {
  EFI_EVENT readyToBoot = nullptr;
  EFI_EVENT endOfDxe = nullptr;
  if (EFI_ERROR(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnReadyToBoot, nullptr, &EFI_EVENT_GROUP_READY_TO_BOOT,
                              &readyToBoot)) ||
      EFI_ERROR(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnEndOfDxe, nullptr, &EFI_END_OF_DXE_EVENT_GROUP_GUID,
                              &endOfDxe))) {
    return false;
  }
  // The policy and the list are set up before the notification is registered, because OnCpuArrival
  // reads the policy and its GuardImage calls insert into the list.
  ImageProtectionPolicy = kProtectVolumeImages;
  InitializeList(&ProtectedImages);
  if (EFI_ERROR(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnCpuArrival, nullptr, &CpuArrivalEvent))) return false;
  EFI_GUID cpuGuid = EFI_CPU_ARCH_PROTOCOL_GUID;
  return !EFI_ERROR(RegisterProtocolNotify(&cpuGuid, CpuArrivalEvent, &CpuArrivalRegistration));
}

void DumpImageProtection() {
  DebugPrint(DEBUG_INFO, "image protection: policy %u, %a\n", ImageProtectionPolicy,
             CpuArch != nullptr ? "processor driver present" : "no processor driver yet");
  for (ListEntry* link : ListRange{&ProtectedImages}) {
    ImageProtectionRecord* record = ProtectionRecordOf(link);
    DebugPrint(DEBUG_INFO, "  protected image %lx, %lx bytes, %u code sections\n", record->ImageBase,
               record->ImageSize, record->CodeSectionCount);
  }
  // The counter is printed ahead of the records found by walking the list, so a disagreement
  // between them shows in the output.
  DebugPrint(DEBUG_INFO, "runtime image records: %u%a, largest code-section count %u\n", RuntimeImageRecordCount,
             ImageRecordsEnabled ? "" : " (attributes table disabled)", LargestCodeSectionCount);
  for (ListEntry* link : ListRange{&RuntimeImageRecords}) {
    ImageProtectionRecord* record = ProtectionRecordOf(link);
    DebugPrint(DEBUG_INFO, "  runtime image %lx, %lx bytes\n", record->ImageBase, record->ImageSize);
    for (ListEntry* s : ListRange{&record->CodeSections}) {
      DebugPrint(DEBUG_INFO, "    code %lx, %lx bytes\n", SectionOf(s)->Base, SectionOf(s)->Size);
    }
  }
}

namespace {

// Returns the text of the first fault found, or null when the list is sound. The count and largest
// outputs cover the full list just in the null case.
const char* CheckRecordList(ListEntry& list, UINTN* count, UINTN* largest, bool sortedByBase) {
  *count = 0;
  *largest = 0;
  UINT64 previousBase = 0;
  for (ListEntry* link : ListRange{&list}) {
    ImageProtectionRecord* record = ProtectionRecordOf(link);
    if (record->Signature != kImageProtectionRecordSignature) return "image protection: record signature";
    // Equal bases pass, which fits TrackRuntimeImage: it places a new record after those with the
    // same base.
    if (sortedByBase && record->ImageBase < previousBase) return "image protection: runtime records not sorted";
    previousBase = record->ImageBase;
    UINTN sections = 0;
    UINT64 previousEnd = record->ImageBase;
    for (ListEntry* s : ListRange{&record->CodeSections}) {
      const CodeSectionRecord* section = SectionOf(s);
      if (section->Signature != kCodeSectionRecordSignature) return "image protection: code section signature";
      // Starting from the image base, this one comparison also catches a first section that lies
      // before the image.
      if (section->Base < previousEnd) return "image protection: code sections unsorted or overlapping";
      if (section->Base + section->Size > record->ImageBase + record->ImageSize) {
        return "image protection: code section past the image end";
      }
      previousEnd = section->Base + section->Size;
      ++sections;
    }
    if (sections != record->CodeSectionCount) return "image protection: code-section count";
    if (sections > *largest) *largest = sections;
    ++*count;
  }
  return nullptr;
}

}  // namespace

const char* CheckImageProtectionRecords() {
  UINTN count = 0, largest = 0;
  // Not checked for order, since GuardImage appends records as images are guarded. The next call
  // resets count and largest, so these results do not mix with those of the runtime records.
  if (const char* fault = CheckRecordList(ProtectedImages, &count, &largest, false)) return fault;
  // Held until the return, so the list, its counter and the largest count are compared in one
  // consistent state.
  TplGuard guard(RuntimeRecordsLock);
  if (const char* fault = CheckRecordList(RuntimeImageRecords, &count, &largest, true)) return fault;
  if (count != RuntimeImageRecordCount) return "image protection: runtime record count";
  // Records only come and go before End of DXE; the largest count may stay
  // above what remains after an untrack.
  if (largest > LargestCodeSectionCount) return "image protection: largest code-section count too small";
  return nullptr;
}
