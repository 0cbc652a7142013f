// Which loaded image holds an address: the exception dump names the image
// and the offset of the faulting instruction in it. Runs inside an
// exception, so it takes no lock and trusts nothing it cannot check: the
// debug image table is walked as a debugger would walk it, and each entry's
// record is found from its loaded-image interface and its signature.
#include "foundation/image/ImageServices.h"
#include "foundation/start/Globals.h"
#include "uefi/DevicePath.h"

namespace {

// Device paths of images are short; a damaged one must not run away.
constexpr UINTN kMaxPathNodes = 64;

ImageRecord* RecordOfLoadedImage(EFI_LOADED_IMAGE_PROTOCOL* loaded) {
  if (loaded == nullptr) return nullptr;
  auto* record = reinterpret_cast<ImageRecord*>(reinterpret_cast<UINT8*>(loaded) - offsetof(ImageRecord, LoadedImage));
  return record->Signature == kImageRecordSignature ? record : nullptr;
}

// The firmware file name or the file path among the nodes of `path`.
void NamesFromPath(const EFI_DEVICE_PATH_PROTOCOL* path, ExceptionImage& image) {
  for (UINTN n = 0; path != nullptr && n < kMaxPathNodes; ++n) {
    const UINTN length = path->Length[0] | (static_cast<UINTN>(path->Length[1]) << 8);
    if (path->Type == END_DEVICE_PATH_TYPE || length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
    if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_PIWG_FW_FILE_DP &&
        length >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      image.FileName = &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(path)->FvFileName;
    } else if (path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_FILEPATH_DP &&
               length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      image.PathName = reinterpret_cast<const FILEPATH_DEVICE_PATH*>(path)->PathName;
    }
    path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(path) + length);
  }
}

}  // namespace

BOOLEAN FindLoadedImageAt(UINT64 address, ExceptionImage* image) {
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER& header = DebugImageInfoTableHeader;
  // A table being changed may point at pool that is being freed.
  if (header.EfiDebugImageInfoTable == nullptr || (header.UpdateStatus & EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS) != 0) {
    return FALSE;
  }
  for (UINT32 i = 0; i < DebugImageInfoCapacity; ++i) {
    const EFI_DEBUG_IMAGE_INFO_NORMAL* entry = header.EfiDebugImageInfoTable[i].NormalImage;
    if (entry == nullptr) continue;
    ImageRecord* record = RecordOfLoadedImage(entry->LoadedImageProtocolInstance);
    if (record == nullptr) continue;
    const EFI_LOADED_IMAGE_PROTOCOL& loaded = record->LoadedImage;
    const auto base = reinterpret_cast<UINT64>(loaded.ImageBase);
    if (address < base || address - base >= loaded.ImageSize) continue;
    *image = {base, loaded.ImageSize, reinterpret_cast<UINT64>(record->EntryPoint), record->Loader.PdbPath, nullptr,
              nullptr};
    NamesFromPath(loaded.FilePath, *image);
    return TRUE;
  }
  return FALSE;
}
