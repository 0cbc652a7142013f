#include "foundation/handles/DevicePaths.h"

#include "foundation/handles/HandleRecords.h"
#include "support/MemoryOps.h"

EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINTN size = DevicePathSize(path);
  if (size == 0) return nullptr;
  VOID* copy = AllocateHandlePool(size);
  if (copy != nullptr) CopyMemory(copy, path, size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
}
