/*
 * Checks, measures, copies and joins UEFI device paths, which are chains of variable-length nodes
 * closed by an end node. The validator is the base of the rest: the size is measured only on a
 * path that passed it, and copying and joining take a size of 0 as the sign of an invalid path.
 * Copies come from boot-services pool and belong to the caller. The handle lookup stands apart and
 * hands out the installed path itself, unchecked.
 */
#include "support/DevicePathLib.h"

#include "support/Library.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

constexpr UINTN kNoLimit = ~static_cast<UINTN>(0);

// A file-path node holds UCS-2 text that must end with NUL inside the node;
// an odd length would put the last code unit across the node's end.
bool FilePathNodeIsValid(const EFI_DEVICE_PATH_PROTOCOL* node, UINT16 length) {
  // The minimum comes first, so the subtraction cannot wrap and the two bytes read below lie in
  // the node; the shortest valid node is 6 bytes, a lone NUL.
  if (length < kEndNodeLength + sizeof(CHAR16) || (length - kEndNodeLength) % sizeof(CHAR16) != 0) return false;
  auto* bytes = reinterpret_cast<const UINT8*>(node);
  return bytes[length - 2] == 0 && bytes[length - 1] == 0;
}

bool NodeIsValid(const EFI_DEVICE_PATH_PROTOCOL* node, UINT16 length) {
  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) return FilePathNodeIsValid(node, length);
  if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
    return length == kEndNodeLength;
  }
  // This range also keeps the type a valid index into the six-entry limit table.
  if (node->Type < HARDWARE_DEVICE_PATH || node->Type > BBS_DEVICE_PATH) return false;
  return node->SubType >= 1 && node->SubType <= kDevicePathSubtypeLimit[node->Type];
}

}  // namespace

BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN maxSize) {
  if (path == nullptr) return FALSE;
  if (maxSize == 0) maxSize = kNoLimit;
  // Anything smaller would make the subtraction for `room` wrap to a huge limit.
  if (maxSize < kEndNodeLength) return FALSE;
  // Basic algorithm: `size` counts the nodes before the current one. Each
  // node must leave room for the end node within maxSize, so every header
  // read below lies inside the limit; the comparison is written as a
  // subtraction so that it cannot wrap.
  const UINTN room = maxSize - kEndNodeLength;
  UINTN size = 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  while (!IsDevicePathEnd(node)) {
    UINT16 length = DevicePathNodeLength(node);
    // A length of 0 would keep the walk on the same node for ever.
    if (length < kEndNodeLength) return FALSE;
    // With maxSize 20, room is 16: after a 12-byte node, one of 8 fails because only 4 remain.
    if (length > room - size) return FALSE;
    if (!NodeIsValid(node, length)) return FALSE;
    size += length;
    node = NextDevicePathNode(node);
  }
  // The loop stops at the end node without checking its length, so that is done here.
  return DevicePathNodeLength(node) == kEndNodeLength ? TRUE : FALSE;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // With no limit given, the walk relies on the path having its own end node.
  if (!DevicePathIsValid(path, 0)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = path;
  while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(node) - reinterpret_cast<const UINT8*>(path)) +
         kEndNodeLength;
}

EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINTN size = DevicePathSize(path);
  if (size == 0) return nullptr;
  auto* copy = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateBootData(size));
  if (copy != nullptr) CopyMemory(copy, path, size);
  return copy;
}

EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                           const EFI_DEVICE_PATH_PROTOCOL* second) {
  if (first == nullptr && second == nullptr) {
    static constexpr EFI_DEVICE_PATH_PROTOCOL kEmptyPath = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                            {kEndNodeLength, 0}};
    return DuplicateDevicePath(&kEmptyPath);
  }
  if (first == nullptr) return DuplicateDevicePath(second);
  if (second == nullptr) return DuplicateDevicePath(first);

  UINTN firstSize = DevicePathSize(first);
  UINTN secondSize = DevicePathSize(second);
  if (firstSize == 0 || secondSize == 0) return nullptr;
  // Paths of 16 and 24 bytes give 12 + 24 = 36; the second's end node closes the result.
  UINTN firstBody = firstSize - kEndNodeLength;
  auto* joined = static_cast<UINT8*>(AllocateBootData(firstBody + secondSize));
  if (joined == nullptr) return nullptr;
  CopyMemory(joined, first, firstBody);
  CopyMemory(joined + firstBody, second, secondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
}

EFI_DEVICE_PATH_PROTOCOL* GetDevicePath(EFI_HANDLE handle) {
  if (handle == nullptr || LibBootServices == nullptr) return nullptr;
  EFI_GUID guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
}
