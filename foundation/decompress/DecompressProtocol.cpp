// The foundation's EFI_DECOMPRESS_PROTOCOL instance and its installation.
// Kept apart from the decoder so tools and tests can link the decoder alone.
#include "foundation/decompress/UefiDecompress.h"
#include "foundation/handles/Handles.h"
#include "uefi/Guids.h"

EFI_DECOMPRESS_PROTOCOL DecompressProtocolInstance = {&UefiDecompressGetInfo, &UefiDecompress};

EFI_STATUS InstallDecompressProtocol() {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_DECOMPRESS_PROTOCOL_GUID;
  return InstallMultipleProtocolInterfaces(&handle, &guid, &DecompressProtocolInstance, nullptr);
}
