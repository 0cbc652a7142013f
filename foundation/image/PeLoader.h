// The PE/COFF and TE image loader: checks an image, says what placing it
// needs, copies it into a buffer the caller allocated and relocates it. It
// never allocates, installs or runs anything. Every header field is read
// through the caller's reader, and every offset taken from the image is
// checked against the image bounds before use: an image is outside input.
#pragma once

#include "uefi/Base.h"

// Reads up to *size bytes at `offset` of the image into `destination`;
// *size becomes the number of bytes copied.
typedef EFI_STATUS(EFIAPI* PE_IMAGE_READ)(VOID* readContext, UINTN offset, UINTN* size, VOID* destination);

// Why the last operation failed.
enum PeLoaderError : UINT32 {
  kLoaderErrorNone = 0,
  kLoaderErrorReadFailed = 1,
  kLoaderErrorBadFormat = 3,
  kLoaderErrorBadSubsystem = 4,
  kLoaderErrorBadAddress = 5,
  kLoaderErrorBadSize = 6,
  kLoaderErrorSectionNotLoaded = 8,
  kLoaderErrorRelocFailed = 9,
  kLoaderErrorUnsupported = 11,
};

struct PeImageContext {
  EFI_PHYSICAL_ADDRESS LoadBase;  // link base after InspectImage; the caller's buffer before loading
  UINT64 LoadSize;                // bytes the loaded image needs
  EFI_PHYSICAL_ADDRESS RunBase;   // where the image will run, when not at LoadBase; 0: LoadBase
  EFI_PHYSICAL_ADDRESS EntryAddress;
  PE_IMAGE_READ ReadImage;
  VOID* ReadContext;
  VOID* FixupLog;  // optional: receives every relocated value
  UINT32 SectionAlignment;
  UINT32 NtHeaderOffset;
  UINT32 DebugEntryRva;
  VOID* CodeViewRecord;
  CHAR8* PdbPath;
  UINTN SizeOfHeaders;
  EFI_MEMORY_TYPE CodeMemoryType;
  EFI_MEMORY_TYPE DataMemoryType;
  UINT32 LoadError;  // PeLoaderError
  UINTN FixupLogSize;
  UINT16 Machine;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 ExtendedDllCharacteristics;
  BOOLEAN RelocsStripped;
  BOOLEAN IsTe;
  EFI_PHYSICAL_ADDRESS HiiResourceAddress;
};

// The read context of images held in memory.
inline constexpr UINTN kImageSourceSignature = SignatureOf32("imgf");
struct ImageSource {
  UINTN Signature;
  BOOLEAN FreeWhenDone;  // image services read the file and free it when loading ends
  const VOID* Buffer;
  UINTN Size;
};

// The reader over an ImageSource.
EFI_STATUS EFIAPI ReadFromBuffer(VOID* readContext, UINTN offset, UINTN* size, VOID* destination);

// Fills the information fields from the image headers.
[[nodiscard]] EFI_STATUS InspectImage(PeImageContext* context);
// Copies headers and sections to LoadBase (at least LoadSize bytes), finds
// the entry point, the CodeView record and the "HII" resource.
[[nodiscard]] EFI_STATUS LoadImageIntoBuffer(PeImageContext* context);
// Applies the base relocations for RunBase (or LoadBase).
[[nodiscard]] EFI_STATUS RelocateImage(PeImageContext* context);
