// Where a stand-in block device keeps its bytes. The host build points it
// at a disk-image file (platform/host/DiskImageBackend.h); the emulator
// hands the same shape to the storage driver image through
// StorageBackendListProtocol. Functions use EFIAPI so either side may be a
// PE image.
#pragma once

#include "uefi/Base.h"

struct BlockBackend {
  VOID* Context;
  EFI_STATUS(EFIAPI* Read)(VOID* context, UINT64 offset, UINTN size, VOID* buffer);
  EFI_STATUS(EFIAPI* Write)(VOID* context, UINT64 offset, UINTN size, const VOID* buffer);
  EFI_STATUS(EFIAPI* Flush)(VOID* context);
  UINT64(EFIAPI* Size)(VOID* context);  // bytes
};

// What the machine glue offers the storage driver image: the disks to
// publish, each with the erase features its simulated drive has.
inline constexpr EFI_GUID StorageBackendListProtocolGuid = {
    0x3f0e7d2a, 0x91c4, 0x4b6e, {0x8d, 0x15, 0x6a, 0x2f, 0xc9, 0x40, 0x7b, 0xe3}};

// Capability bits of a simulated drive.
inline constexpr UINT32 kDriveSanitizeCrypto = 0x0001;
inline constexpr UINT32 kDriveSanitizeBlock = 0x0002;
inline constexpr UINT32 kDriveSanitizeOverwrite = 0x0004;
inline constexpr UINT32 kDriveSecureErase = 0x0008;
inline constexpr UINT32 kDriveFormat = 0x0010;
inline constexpr UINT32 kDriveFormatCrypto = 0x0020;
inline constexpr UINT32 kDriveOpal = 0x0040;

struct StorageDriveConfig {
  const CHAR16* Name;
  BlockBackend Backend;
  UINT32 BlockSize;
  UINT32 Capabilities;
  const CHAR8* UserPassword;    // Secure Erase passwords; NULL when none is set
  const CHAR8* MasterPassword;
  const CHAR8* OpalAdminPassword;  // NULL: no administrator password yet
  UINT8 NormalEraseUnits;          // Secure Erase time estimate, units of 2 minutes
  UINT8 EnhancedEraseUnits;
};

struct StorageBackendListProtocol {
  UINTN Count;
  const StorageDriveConfig* Drives;
};
