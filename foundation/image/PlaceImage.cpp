// PlaceImage: pages of the right type at the right address, the loader's
// copy and relocation, and the runtime registration of runtime drivers.
#include "foundation/events/ArchProtocols.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/image/ImageServices.h"
#include "foundation/start/BootProfile.h"
#include "foundation/image/PeInternal.h"
#include "foundation/memory/Memory.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/PeImage.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS kOneMiB = 0x100000;

struct MemoryTypes {
  EFI_MEMORY_TYPE Code;
  EFI_MEMORY_TYPE Data;
};

// Returns false and leaves the types unset for any other subsystem, which PlaceImage reports as
// kLoaderErrorBadSubsystem.
bool MemoryTypesOf(UINT16 subsystem, MemoryTypes& types) {
  switch (subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION: types = {EfiLoaderCode, EfiLoaderData}; return true;
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: types = {EfiBootServicesCode, EfiBootServicesData}; return true;
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    case EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER: types = {EfiRuntimeServicesCode, EfiRuntimeServicesData}; return true;
    default: return false;
  }
}

// The first entry in list order wins if its machine matches and its Supports call accepts the
// image. It reads the machine and subsystem from the loader context, so the headers must have been
// inspected already. Null means that no emulator takes the image.
ImageEmulatorProtocol* ChooseEmulator(ImageRecord* record) {
  for (ListEntry* link = EmulatorList.Forward; link != &EmulatorList; link = link->Forward) {
    // The cast needs the list link to sit at the very start of EmulatorEntry.
    auto* entry = reinterpret_cast<EmulatorEntry*>(link);
    if (entry->Machine != record->Loader.Machine) continue;
    if (entry->Emulator->Supports(entry->Emulator, record->Loader.Subsystem, record->LoadedImage.FilePath)) {
      return entry->Emulator;
    }
  }
  return nullptr;
}

// Step 4: the link address when the image wants it (or must have it),
// else anywhere with the image's section alignment.
EFI_STATUS AllocateImagePages(ImageRecord* record, EFI_MEMORY_TYPE type) {
  PeImageContext& loader = record->Loader;
  EFI_PHYSICAL_ADDRESS address = loader.LoadBase;
  EFI_STATUS status = EFI_NOT_FOUND;
  // An image without relocations can run only at its link address, so that address is tried even
  // below 1 MiB and failure there is final. Other images skip low link addresses; the initial
  // EFI_NOT_FOUND then sends them straight to the aligned allocation.
  if (loader.LoadBase >= kOneMiB || loader.RelocsStripped) {
    status = AllocatePages(AllocateAddress, type, record->PageCount, &address);
  }
  if (EFI_ERROR(status) && !loader.RelocsStripped) {
    status = AllocatePagesAligned(loader.SectionAlignment, type, record->PageCount, &address);
  }
  if (EFI_ERROR(status)) return status;
  record->PagesBase = address;
  // From here on LoadBase is the address actually obtained, no longer the link address; relocation
  // derives its delta from it and headers.LinkBase.
  loader.LoadBase = address;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterRuntimeImage(ImageRecord* record) {
  // The entry lives in runtime services memory because it has to outlast boot services, as does
  // the fix-up log it points to.
  auto* entry = static_cast<EFI_RUNTIME_IMAGE_ENTRY*>(
      AllocateZeroPool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_IMAGE_ENTRY)));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  entry->ImageBase = record->LoadedImage.ImageBase;
  entry->ImageSize = record->LoadedImage.ImageSize;
  entry->RelocationData = record->Loader.FixupLog;
  entry->Handle = record->Handle;
  InsertTailList(&RuntimeArch->ImageHead, &entry->Link);
  record->RuntimeImageEntry = entry;
  TrackRuntimeImage(entry);
  return EFI_SUCCESS;
}

// Steps 5 to 7 on allocated pages. `inspected` and `headers` are what
// step 1 found: loading and relocating would inspect the same buffer again
// and find the same.
EFI_STATUS LoadIntoPages(ImageRecord* record, const MemoryTypes& types, const PeImageContext& inspected,
                         const PeHeaders& headers) {
  PeImageContext& loader = record->Loader;
  EFI_STATUS status;
  {
    LoadPhaseTimer placing(LoadPhase::Place);
    status = LoadInspectedImage(&loader, inspected, headers);
  }
  if (EFI_ERROR(status)) return status;
  const bool runtime = loader.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  if (runtime && loader.FixupLogSize != 0) {
    // The log has to exist before relocation runs: a null FixupLog tells the relocation code to
    // record nothing.
    loader.FixupLog = AllocateZeroPool(EfiRuntimeServicesData, loader.FixupLogSize);
    if (loader.FixupLog == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  {
    LoadPhaseTimer relocating(LoadPhase::Relocate);
    status = RelocateInspectedImage(&loader, inspected, headers);
  }
  if (EFI_ERROR(status)) return status;

  record->Machine = loader.Machine;
  // These fields are copied only after relocation, which may still change EntryAddress.
  record->EntryPoint = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(loader.EntryAddress);
  record->LoadedImage.ImageBase = reinterpret_cast<VOID*>(loader.LoadBase);
  record->LoadedImage.ImageSize = loader.LoadSize;
  record->LoadedImage.ImageCodeType = types.Code;
  record->LoadedImage.ImageDataType = types.Data;
  record->ImageType = loader.Subsystem;
  // Registration comes last, and its only failure happens before the entry is linked, so
  // PlaceImage's cleanup never has a list entry to remove.
  return runtime ? RegisterRuntimeImage(record) : EFI_SUCCESS;
}

}  // namespace

// Inspects the headers, settles the emulator and memory types, then allocates, loads, relocates
// and records the image. The record's file path must be set beforehand, since it is handed to the
// emulators. On failure the pages and fix-up log obtained here are released, while the record
// itself stays with the caller.
EFI_STATUS PlaceImage(ImageRecord* record, ImageSource* source) {
  PeImageContext& loader = record->Loader;
  ZeroMemory(&loader, sizeof(loader));
  loader.ReadImage = &ReadFromBuffer;
  loader.ReadContext = source;
  PeHeaders headers;
  EFI_STATUS status = InspectHeaders(loader, headers);
  if (EFI_ERROR(status)) return status;
  // This copy keeps the inspected values, while AllocateImagePages and the later steps go on
  // changing the loader context.
  const PeImageContext inspected = loader;

  record->Emulator = ChooseEmulator(record);
  // X64 and IA32 images may go on without an emulator; any other machine needs one that accepts
  // the image.
  if (record->Emulator == nullptr && loader.Machine != EFI_IMAGE_MACHINE_X64 &&
      loader.Machine != EFI_IMAGE_MACHINE_IA32) {
    return EFI_UNSUPPORTED;
  }
  MemoryTypes types;
  if (!MemoryTypesOf(loader.Subsystem, types)) {
    loader.LoadError = kLoaderErrorBadSubsystem;
    return EFI_UNSUPPORTED;
  }
  loader.CodeMemoryType = types.Code;
  loader.DataMemoryType = types.Data;
  // An image size near 2^64 would wrap the page count.
  if (loader.LoadSize > ~static_cast<UINT64>(0) - EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  // Rounds up to whole 4 KiB pages: a LoadSize of 0x2001 takes 3 pages.
  record->PageCount = EfiSizeToPages(loader.LoadSize);

  {
    LoadPhaseTimer placing(LoadPhase::Place);
    status = AllocateImagePages(record, types.Code);
  }
  // Nothing needs undoing on this return, because PagesBase is set only once an allocation has
  // succeeded.
  if (EFI_ERROR(status)) return status;
  status = LoadIntoPages(record, types, inspected, headers);
  if (EFI_ERROR(status)) {
    (void)FreePages(record->PagesBase, record->PageCount);
    if (loader.FixupLog != nullptr) (void)FreePool(loader.FixupLog);
    // DiscardImage frees any log and pages still named in the record, so clearing these fields
    // prevents a second free.
    loader.FixupLog = nullptr;
    record->PagesBase = 0;
    loader.LoadBase = 0;
  }
  return status;
}

// Steps back from the protocol interface to the ImageRecord that embeds it. DiscardImage zeroes
// the signature before freeing a record, so the check also serves to turn down a discarded one.
// Callers get null when the handle carries no loaded image protocol or the signature differs.
ImageRecord* RecordOfHandle(EFI_HANDLE handle) {
  EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  VOID* interface = nullptr;
  if (EFI_ERROR(HandleProtocol(handle, &guid, &interface)) || interface == nullptr) return nullptr;
  auto* record = reinterpret_cast<ImageRecord*>(static_cast<UINT8*>(interface) - offsetof(ImageRecord, LoadedImage));
  return record->Signature == kImageRecordSignature ? record : nullptr;
}
