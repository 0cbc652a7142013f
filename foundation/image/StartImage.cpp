// StartImage and Exit. StartImage saves a stack context before it calls
// the entry point; Exit, from whatever depth the image calls it, resumes
// that context, so control comes back to StartImage's caller either way.
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/BootProfile.h"
#include "foundation/start/Globals.h"
#include "support/MemoryOps.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"
#include "uefi/PeImage.h"

namespace {

constexpr UINTN kContextBufferSize = 264;
// The buffer leaves room to align the context to 16 bytes (FXSAVE-style
// fields); pool blocks are at least 8-byte aligned.
static_assert(sizeof(StackContext) + 8 <= kContextBufferSize);

constexpr UINT8 kBootOptionSignature[4] = {0x00, 0x00, 0x42, 0x4F};

// A boot selection starts: report it once, and drop the 4-byte marker a
// boot manager may leave as load options.
void StartBootImage(ImageRecord* record) {
  if (!BootImagePending) return;
  (void)ReportStatus(EFI_PROGRESS_CODE, kOsLoaderInitBegin, &FoundationCallerId, nullptr);
  BootImagePending = FALSE;
  EFI_LOADED_IMAGE_PROTOCOL& loaded = record->LoadedImage;
  if (loaded.LoadOptionsSize == sizeof(kBootOptionSignature) && loaded.LoadOptions != nullptr &&
      CompareMemory(loaded.LoadOptions, kBootOptionSignature, sizeof(kBootOptionSignature)) == 0) {
    loaded.LoadOptionsSize = 0;
    loaded.LoadOptions = nullptr;
  }
}

// Step 7's direct path: the entry point, then Exit with its result.
[[noreturn]] void RunEntryPoint(ImageRecord* record) {
  record->Started = TRUE;
  EFI_HANDLE handle = record->Handle;
  (void)StatusCodeWithData(kDxeCoreInitBegin, &kImageStartCallerId, nullptr, &handle);
  ProfileEntryBegin(handle);
  record->ExitStatus = record->EntryPoint(handle, SystemTableCopy);
  (void)Exit(handle, record->ExitStatus, 0, nullptr);
  // Exit resumes StartImage's context for the running image; reaching this
  // line means the image record was destroyed under it.
  for (;;) CpuDeadLoop();
}

}  // namespace

EFI_STATUS EFIAPI StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  ImageRecord* record = RecordOfHandle(imageHandle);
  if (record == nullptr || record->Started) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(record->LoadStatus)) return record->LoadStatus;
  if (record->Machine != EFI_IMAGE_MACHINE_X64 && record->Emulator == nullptr) return EFI_UNSUPPORTED;
  StartBootImage(record);
  if (record->Emulator != nullptr) {
    auto entry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(record->EntryPoint);
    EFI_STATUS status =
        record->Emulator->Register(record->Emulator, record->PagesBase, record->PageCount * EFI_PAGE_SIZE, &entry);
    if (EFI_ERROR(status)) return status;
    record->EntryPoint = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry);
  }

  record->SavedTpl = ActiveTpl;
  const UINT64 changeKey = HandleChangeCounter;
  ImageRecord* const previous = RunningImage;
  RunningImage = record;
  record->ContextBuffer = AllocateBootServicesPool(kContextBufferSize);
  if (record->ContextBuffer == nullptr) {
    RunningImage = previous;
    return EFI_OUT_OF_RESOURCES;
  }
  record->ResumeContext =
      reinterpret_cast<StackContext*>((reinterpret_cast<UINTN>(record->ContextBuffer) + 15) & ~static_cast<UINTN>(15));
  if (SaveStackContext(record->ResumeContext) == 0) RunEntryPoint(record);

  // Exit resumed here: the image has finished, however it left.
  ProfileEntryEnd(record->Handle, record->ExitStatus);
  RestoreTPL(record->SavedTpl);
  // An OS loader that returns after ExitBootServices: the boot services
  // and the memory they managed are gone, so nothing is freed, connected or
  // unloaded; the status still goes back to the caller.
  if (ExitBootServicesDone) {
    RunningImage = previous;
    return record->ExitStatus;
  }
  (void)FreePool(record->ContextBuffer);
  record->ContextBuffer = nullptr;
  record->ResumeContext = nullptr;
  RunningImage = previous;
  if (record->ImageType != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) ConnectChangedHandles(changeKey);

  if (exitDataSize != nullptr && exitData != nullptr) {
    *exitDataSize = record->ExitDataSize;
    *exitData = static_cast<CHAR16*>(record->ExitData);
  } else if (record->ExitData != nullptr) {
    (void)FreePool(record->ExitData);
  }
  record->ExitData = nullptr;
  record->ExitDataSize = 0;

  const EFI_STATUS status = record->ExitStatus;
  if (EFI_ERROR(status) || record->ImageType == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) DiscardImage(record, true);
  return status;
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData) {
  const EFI_TPL level = RaiseTPL(TPL_NOTIFY);
  ImageRecord* record = RecordOfHandle(imageHandle);
  if (record == nullptr) {
    RestoreTPL(level);
    return EFI_INVALID_PARAMETER;
  }
  if (!record->Started) {
    DiscardImage(record, true);
    RestoreTPL(level);
    return EFI_SUCCESS;
  }
  // The foundation's own record runs without a saved context: there is no
  // StartImage to return to.
  if (record != RunningImage || record->ResumeContext == nullptr) {
    RestoreTPL(level);
    return EFI_INVALID_PARAMETER;
  }
  record->ExitStatus = exitStatus;
  if (exitData != nullptr && exitDataSize != 0) {
    VOID* copy = AllocateCopyPool(EfiBootServicesData, exitDataSize, exitData);
    if (copy == nullptr) {
      RestoreTPL(level);
      return EFI_OUT_OF_RESOURCES;
    }
    record->ExitDataSize = exitDataSize;
    record->ExitData = copy;
  }
  RestoreTPL(level);
  ResumeStackContext(record->ResumeContext, 1);
}
