// Start-up of the volume readers and the ProcessFirmwareVolume service.
#include "foundation/volumes/VolumeStartup.h"

#include "foundation/handles/Handles.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/volumes/ExtractionHandlers.h"
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeBlock.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"

namespace {

UINT32 Fv3AuthenticationStatus(const VOID* hobStart, const EFI_HOB_FIRMWARE_VOLUME& fv) {
  UINT32 status = 0;
  bool found = false;
  ForEachHob(hobStart, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (found || hob->HobType != EFI_HOB_TYPE_FV3 || hob->HobLength < sizeof(EFI_HOB_FIRMWARE_VOLUME3)) return;
    auto* fv3 = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME3*>(hob);
    if (fv3->BaseAddress != fv.BaseAddress || fv3->Length != fv.Length) return;
    status = fv3->AuthenticationStatus;
    found = true;
  });
  return status;
}

// A volume is read only inside the bytes its owner says it has: the fixed
// header must be there, and the header's FvLength must not claim more (the
// header is read only once `size` says it is there).
bool VolumeFitsIn(const VOID* header, UINT64 size) {
  if (size < kFvHeaderFixedSize) return false;
  UINT64 fvLength;
  CopyMemory(&fvLength, static_cast<const UINT8*>(header) + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
             sizeof(fvLength));
  return fvLength <= size;
}

}  // namespace

void CreateVolumesFromHobs(const VOID* hobStart) {
  ForEachHob(hobStart, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (hob->HobType != EFI_HOB_TYPE_FV || hob->HobLength < sizeof(EFI_HOB_FIRMWARE_VOLUME)) return;
    auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(hob);
    const auto* header = reinterpret_cast<const VOID*>(fv->BaseAddress);
    if (header == nullptr || !VolumeFitsIn(header, fv->Length)) {
      DebugPrint(DEBUG_ERROR, "firmware volume HOB [%lx, %lx bytes]: no volume of that size there; passed over\n",
                 fv->BaseAddress, fv->Length);
      return;
    }
    (void)CreateFvbOnBuffer(reinterpret_cast<const VOID*>(fv->BaseAddress), nullptr,
                            Fv3AuthenticationStatus(hobStart, *fv), nullptr);
  });
}

bool ArmVolumeReaders() {
  return ArmProtocolNotify(&EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID, TPL_CALLBACK, &OnFvbArrival, nullptr,
                           &FvbArrivalRegistration) != nullptr;
}

void ResetVolumeServices() {
  ResetSectionStreams();
  ResetExtractionHandlers();
  ResetVolumeReaders();
  ResetDispatcher();
}

EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID* FirmwareVolumeHeader, UINTN Size,
                                        EFI_HANDLE* FirmwareVolumeHandle) {
  // Both are dereferenced below; a caller's NULL is refused, not followed.
  if (FirmwareVolumeHeader == nullptr || FirmwareVolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FirmwareVolumeHandle = nullptr;
  // The caller's buffer is all there is: a volume that claims more than Size
  // bytes would be read past its end.
  if (!VolumeFitsIn(FirmwareVolumeHeader, Size)) return EFI_VOLUME_CORRUPTED;
  EFI_STATUS status = CreateFvbOnBuffer(FirmwareVolumeHeader, nullptr, 0, FirmwareVolumeHandle);
  if (EFI_ERROR(status)) return status;
  // The file system's notification runs inside the installation when the
  // caller is below TPL_CALLBACK; no FV2 protocol means it refused the volume.
  VOID* fv = nullptr;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  status = OpenProtocol(*FirmwareVolumeHandle, &fvGuid, &fv, FoundationImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (EFI_ERROR(status) || fv == nullptr) return EFI_VOLUME_CORRUPTED;
  return EFI_SUCCESS;
}
