// The per-image record of image services. The foundation's own record is
// static (start-up fills it from its module HOB).
#pragma once

#include "foundation/image/Emulator.h"
#include "foundation/image/PeLoader.h"
#include "pi/RuntimeArch.h"
#include "support/Cpu.h"
#include "uefi/protocol/LoadedImage.h"

inline constexpr UINTN kImageRecordSignature = SignatureOf32("ldri");

struct ImageRecord {
  UINTN Signature;
  EFI_HANDLE Handle;
  UINTN ImageType;
  BOOLEAN Started;
  EFI_IMAGE_ENTRY_POINT EntryPoint;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage;
  EFI_PHYSICAL_ADDRESS PagesBase;
  UINTN PageCount;
  EFI_TPL SavedTpl;
  EFI_STATUS ExitStatus;
  UINTN ExitDataSize;
  VOID* ExitData;
  VOID* ContextBuffer;
  StackContext* ResumeContext;
  UINT16 Machine;
  ImageEmulatorProtocol* Emulator;
  EFI_RUNTIME_IMAGE_ENTRY* RuntimeImageEntry;
  EFI_DEVICE_PATH_PROTOCOL* FullDevicePath;
  PeImageContext Loader;
  EFI_STATUS LoadStatus;
};

// The foundation's own image (static, filled by start-up).
extern ImageRecord FoundationImage;
// The image whose entry point runs now (start-up: the foundation). Nested
// StartImage calls remember the previous one.
extern ImageRecord* RunningImage;
