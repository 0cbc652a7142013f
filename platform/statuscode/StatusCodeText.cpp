/*
 * Turns one status code into a single line of text. The type and value are decoded from constant
 * tables and switches; only for the two driver start codes is the caller's data read, going from
 * image handle to loaded-image protocol to device path to file GUID. Nothing is kept between
 * calls, so the text depends only on the arguments and on what the boot services answer.
 */
#include "platform/statuscode/StatusCodeText.h"

#include "support/DevicePathLib.h"
#include "support/Library.h"
#include "support/Print.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

struct CodeName {
  EFI_STATUS_CODE_VALUE Value;
  const char* Name;
};
// Matched on the whole 32-bit value, first hit wins; a value not listed is printed without a name.
constexpr CodeName kNames[] = {
    {0x03041000, "DXE foundation entry point / architectural protocol missing"},
    {0x03041001, "hand-off to boot device selection"},
    {0x03040002, "driver start begins"},
    {0x03040003, "driver start ends"},
    {0x03101019, "ExitBootServices"},
    {0x03111000, "runtime service not ready"},
    {0x03051006, "OS loader starts"},
    {EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_TIMER_EXPIRED, "watchdog timer expired"},
};

const char* NameOf(EFI_STATUS_CODE_VALUE value) {
  for (const CodeName& entry : kNames) {
    if (entry.Value == value) return entry.Name;
  }
  return nullptr;
}

// Severity bits count only for error codes; a progress or debug code ignores them.
const char* TypeOf(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return "progress";
    case EFI_ERROR_CODE:
      switch (type & EFI_STATUS_CODE_SEVERITY_MASK) {
        case EFI_ERROR_MINOR: return "error (minor)";
        case EFI_ERROR_MAJOR: return "error (major)";
        case EFI_ERROR_UNRECOVERED: return "error (unrecovered)";
        case EFI_ERROR_UNCONTAINED: return "error (uncontained)";
        default: return "error";
      }
    case EFI_DEBUG_CODE: return "debug";
    default: return "code";
  }
}

}  // namespace

// HeaderSize locates the payload and Size is its length. Any payload of 8 bytes or more is read as
// a handle, so callers check the code value first.
EFI_HANDLE StatusCodeImage(const EFI_STATUS_CODE_DATA* data) {
  if (data == nullptr || data->Size < sizeof(EFI_HANDLE)) return nullptr;
  EFI_HANDLE handle = nullptr;
  __builtin_memcpy(&handle, reinterpret_cast<const UINT8*>(data) + data->HeaderSize, sizeof(handle));
  return handle;
}

EFI_GUID ImageFileName(EFI_HANDLE image) {
  EFI_GUID name = {};
  EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (image == nullptr || LibBootServices == nullptr ||
      EFI_ERROR(LibBootServices->HandleProtocol(image, &loadedGuid, reinterpret_cast<VOID**>(&loaded)))) {
    return name;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* node = loaded->FilePath; node != nullptr && !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    // A length below the node header, such as 0, would keep the walk from advancing properly.
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP &&
        DevicePathNodeLength(node) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      // No break here: a later firmware-file node overwrites an earlier one.
      name = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName;
    }
  }
  return name;
}

void FormatStatusCode(CHAR8* line, UINTN size, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                      UINT32 instance, const EFI_STATUS_CODE_DATA* data) {
  const char* name = NameOf(value);
  // An unnamed code passes empty strings, so the arguments still match the format.
  const UINTN length =
      PrintToBuffer(line, size, 0, "status code: %a 0x%08x%a%a%a instance %u", TypeOf(type), value,
                    name != nullptr ? " (" : "", name != nullptr ? name : "", name != nullptr ? ")" : "", instance);
  if ((type & EFI_STATUS_CODE_TYPE_MASK) != EFI_PROGRESS_CODE || (value != kDriverStartBegin && value != kDriverStartEnd)) {
    return;
  }
  const EFI_GUID file = ImageFileName(StatusCodeImage(data));
  constexpr EFI_GUID kNone = {};
  // Also keeps the unsigned size - length from wrapping.
  if (GuidEqual(file, kNone) || length >= size) return;
  PrintToBuffer(line + length, size - length, 0, ", file %g", &file);
}
