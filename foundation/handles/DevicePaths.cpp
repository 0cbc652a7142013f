// Validation follows the shared library's device-path rules; kept here
// until the library helpers are part of the foundation.
#include "foundation/handles/DevicePaths.h"

#include "foundation/handles/HandleRecords.h"
#include "support/MemoryOps.h"

namespace {
// Highest subtype per node type 1..5.
constexpr UINT8 kSubTypeLimit[6] = {0, 6, 4, 32, 9, 1};

// Holds for every node except the final end node. The end-instance and file-path cases come first
// because their lengths are checked as well, and the end-instance type lies outside 1..5.
bool NodeIsValid(const EFI_DEVICE_PATH_PROTOCOL* node, UINTN length) {
  if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) return length == 4;
  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
    // Four header bytes plus at least one CHAR16, the terminator read below, make 6 the minimum.
    if (length < 6 || (length & 1) != 0) return false;
    auto* text = reinterpret_cast<const UINT8*>(node) + length - 2;
    return text[0] == 0 && text[1] == 0;
  }
  // This range test keeps the table index in bounds. Type 4 then accepts subtype 9 but not 10.
  if (node->Type < 1 || node->Type > 5) return false;
  return node->SubType >= 1 && node->SubType <= kSubTypeLimit[node->Type];
}
}  // namespace

UINTN ValidatedPathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return 0;
  UINTN total = 0;
  for (auto* node = path;;) {
    UINTN length = DevicePathNodeLength(node);
    // A length of 0 would leave node in place and loop forever.
    if (length < 4) return 0;
    // Nodes of 12 and 6 bytes give 18, and the end node makes 22.
    if (IsDevicePathEnd(node)) return length == 4 ? total + 4 : 0;
    if (!NodeIsValid(node, length)) return 0;
    total += length;
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
}

EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINTN size = ValidatedPathSize(path);
  if (size == 0) return nullptr;
  VOID* copy = AllocateHandlePool(size);
  if (copy != nullptr) CopyMemory(copy, path, size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}
