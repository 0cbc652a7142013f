// The device-path helpers on arbitrary bytes bounded by their size.
#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "foundation/memory/Memory.h"
#include "support/DevicePathLib.h"
#include "support/MemoryOps.h"

namespace fuzzinputs {

bool RunDevicePathInput(const uint8_t* data, size_t size) {
  // Pool only: one foundation serves every input, each input frees what it got.
  EnsureFoundation();
  Bytes copy(data, data + size);
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(copy.data());
  // With the input's own size as the limit nothing past it may be read.
  // (A limit of 0 means none, so the empty input is not asked about.)
  if (size == 0 || !DevicePathIsValid(path, size)) return false;
  // A valid path: every helper agrees on its extent and copies it faithfully.
  UINTN length = DevicePathSize(path);
  Expect(length >= kEndNodeLength && length <= size, "DevicePathSize of a valid path lies within its limit");
  Expect(DevicePathIsValid(path, length), "a valid path is valid within its own size");
  Expect(length == kEndNodeLength || !DevicePathIsValid(path, length - 1), "a path does not fit in fewer bytes");

  EFI_DEVICE_PATH_PROTOCOL* duplicate = DuplicateDevicePath(path);
  Expect(duplicate != nullptr, "DuplicateDevicePath copies a valid path");
  Expect(DevicePathSize(duplicate) == length && CompareMemory(duplicate, path, length) == 0,
         "the duplicate equals the path");

  EFI_DEVICE_PATH_PROTOCOL* joined = AppendDevicePath(path, duplicate);
  Expect(joined != nullptr, "AppendDevicePath joins two valid paths");
  Expect(DevicePathIsValid(joined, 0) && DevicePathSize(joined) == 2 * length - kEndNodeLength,
         "the joined path is valid and as long as both without one end node");
  Expect(CompareMemory(joined, path, length - kEndNodeLength) == 0, "the joined path starts with the first");

  for (EFI_DEVICE_PATH_PROTOCOL* alone : {AppendDevicePath(path, nullptr), AppendDevicePath(nullptr, path)}) {
    Expect(alone != nullptr && DevicePathSize(alone) == length && CompareMemory(alone, path, length) == 0,
           "appending to nothing copies the path");
    (void)FreePool(alone);
  }
  (void)FreePool(joined);
  (void)FreePool(duplicate);
  const char* fault = CheckPoolInvariants();
  if (fault != nullptr) Expect(false, fault);
  return true;
}

}  // namespace fuzzinputs
