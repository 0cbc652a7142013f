// LocateDevicePath: the handle whose device path is the longest prefix of
// the caller's path.
#include "foundation/handles/DevicePaths.h"
#include "foundation/handles/Handles.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

// Bytes up to the first end node (of the path or of its first instance).
// The caller's path is walked as given; a node shorter than its own header
// would make the walk stall or read past the node, so it ends the walk as
// a malformed path instead.
EFI_STATUS MeasureSourcePath(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN* size) {
  UINTN total = 0;
  for (auto* node = path; node->Type != END_DEVICE_PATH_TYPE || (node->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE &&
                                                                 node->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE);) {
    UINTN length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    total += length;
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
  *size = total;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* device) {
  if (protocol == nullptr || devicePath == nullptr || *devicePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL* source = *devicePath;
  UINTN sourceSize = 0;
  if (EFI_ERROR(MeasureSourcePath(source, &sourceSize))) return EFI_INVALID_PARAMETER;

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, protocol, nullptr, &count, &handles)) || count == 0) {
    FreeHandlePool(handles);
    return EFI_NOT_FOUND;
  }

  INTN bestLength = -1;
  EFI_HANDLE best = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    if (EFI_ERROR(HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &interface))) {
      continue;
    }
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
    UINTN size = ValidatedPathSize(path);
    if (size == 0) continue;
    UINTN length = size - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (length > sourceSize) continue;
    if (path != source && CompareMemory(path, source, length) != 0) continue;
    if (static_cast<INTN>(length) > bestLength) {
      bestLength = static_cast<INTN>(length);
      best = handles[i];
    }
  }
  FreeHandlePool(handles);

  if (bestLength < 0) return EFI_NOT_FOUND;
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(source) + bestLength);
  return EFI_SUCCESS;
}
