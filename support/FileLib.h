// Reading a whole file named by a device path, from whichever source
// serves the path: a firmware volume, a simple file system, load-file2 or
// load-file.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/FirmwareVolume2.h"

// A new EfiBootServicesData buffer with the file's contents (size in
// *fileSize, the volume's authentication status in *authenticationStatus,
// 0 for other sources), or NULL with size 0. BootPolicy TRUE means a boot
// selection: load-file2, which serves only non-boot files, is not asked.
VOID* ReadFileByDevicePath(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL* filePath, UINTN* fileSize,
                           UINT32* authenticationStatus);

// A firmware file's image as a volume serves it: its PE32 section, else the
// whole file, in a new buffer the volume allocates. false, with nothing
// allocated, when the volume has neither.
bool ReadFirmwareFileImage(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, VOID** buffer, UINTN* size,
                           UINT32* authenticationStatus);
