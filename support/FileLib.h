// Reading a whole file named by a device path, from whichever source
// serves the path: a firmware volume, a simple file system, load-file2 or
// load-file.
#pragma once

#include "uefi/SystemTable.h"

// A new EfiBootServicesData buffer with the file's contents (size in
// *fileSize, the volume's authentication status in *authenticationStatus,
// 0 for other sources), or NULL with size 0. BootPolicy TRUE means a boot
// selection: load-file2, which serves only non-boot files, is not asked.
VOID* ReadFileByDevicePath(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL* filePath, UINTN* fileSize,
                           UINT32* authenticationStatus);
