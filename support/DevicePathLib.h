// Device-path helpers shared by the foundation and the drivers: validate,
// measure, copy and join paths. Invalid input gives NULL or 0, never a
// failure of the caller.
#pragma once

#include "uefi/DevicePath.h"

// Highest subtype a node of each standard type may carry; index = type.
// Types outside 1..5 (other than the end type) are not valid path nodes.
inline constexpr UINT8 kDevicePathSubtypeLimit[] = {0, 6, 4, 32, 9, 1};

inline constexpr UINT16 kEndNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// TRUE when `path` is a well-formed path of at most `maxSize` bytes (0: no
// limit) ending with a 4-byte end-of-path node.
BOOLEAN DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN maxSize);

// Bytes of `path` including its end node; 0 for an invalid path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);

// An EfiBootServicesData pool copy of `path`, or NULL (invalid path, no
// memory).
EFI_DEVICE_PATH_PROTOCOL* DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path);

// A new path: `first` without its end node followed by all of `second`. A
// NULL argument gives a copy of the other; both NULL a lone end node.
// NULL when either path is invalid or memory runs out.
EFI_DEVICE_PATH_PROTOCOL* AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL* first,
                                           const EFI_DEVICE_PATH_PROTOCOL* second);

// The handle's EFI_DEVICE_PATH_PROTOCOL interface, or NULL.
EFI_DEVICE_PATH_PROTOCOL* GetDevicePath(EFI_HANDLE handle);

inline const EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) +
                                                           DevicePathNodeLength(node));
}
inline EFI_DEVICE_PATH_PROTOCOL* NextDevicePathNode(EFI_DEVICE_PATH_PROTOCOL* node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(node) + DevicePathNodeLength(node));
}
