// Driver images of a chosen size for the loader benchmark: LARGE_BLOCKS
// blocks of 64 bytes of initialised data, each starting with a pointer, so
// the image carries one base relocation per block like pointer-rich code.
#include "uefi/SystemTable.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/Guids.h"

namespace {

struct Block {
  const void* Self;
  UINT8 Pad[56];
};

const UINT8 Anchor = 1;

#define B1 {&Anchor, {1}},
#define B4 B1 B1 B1 B1
#define B16 B4 B4 B4 B4
#define B64 B16 B16 B16 B16
#define B256 B64 B64 B64 B64
#define B512 B256 B256
#define B1024 B256 B256 B256 B256
#define B4096 B1024 B1024 B1024 B1024
#define B16384 B4096 B4096 B4096 B4096

// 100 KiB or 1 MiB of blocks.
#if LARGE_BLOCKS == 1600
volatile Block Blocks[] = {B1024 B512 B64};
#elif LARGE_BLOCKS == 16384
volatile Block Blocks[] = {B16384};
#else
#error "LARGE_BLOCKS must be 1600 or 16384"
#endif

EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

EFI_STATUS EFIAPI LargeUnload(EFI_HANDLE) { return EFI_SUCCESS; }

}  // namespace

extern "C" EFI_STATUS EFIAPI LargeImageEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  VOID* interface = nullptr;
  if (EFI_ERROR(system->BootServices->HandleProtocol(image, &LoadedImageGuid, &interface))) return EFI_LOAD_ERROR;
  static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->Unload = &LargeUnload;
  return Blocks[0].Self == &Anchor ? EFI_SUCCESS : EFI_LOAD_ERROR;
}
