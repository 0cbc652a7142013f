// The per-image record of image services. The foundation's own record is
// static (start-up fills it from its module HOB).
#pragma once

#include "support/Cpu.h"
#include "uefi/protocol/LoadedImage.h"

inline constexpr UINTN kImageRecordSignature = SignatureOf32("ldri");

// Loader state of one image; the PE/COFF loader owns its fields.
struct PeImageContext {
  EFI_PHYSICAL_ADDRESS ImageAddress;
  UINT64 ImageSize;
  EFI_PHYSICAL_ADDRESS EntryPoint;
  UINT16 Machine;
  UINT16 ImageType;
};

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
  VOID* Emulator;
  VOID* RuntimeImageEntry;
  EFI_DEVICE_PATH_PROTOCOL* FullDevicePath;
  PeImageContext Loader;
  EFI_STATUS LoadStatus;
};

// The foundation's own image and the image whose entry point runs now.
extern ImageRecord FoundationImage;
extern ImageRecord* CurrentImage;
