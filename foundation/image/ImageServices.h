// Image services: the LoadImage, StartImage, Exit and UnloadImage boot
// services and what the rest of the foundation uses of them.
#pragma once

#include "foundation/image/ImageRecord.h"
#include "pi/StatusCode.h"
#include "support/Exceptions.h"
#include "uefi/SystemTable.h"

EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                            VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle);
EFI_STATUS EFIAPI StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData);
EFI_STATUS EFIAPI Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16* exitData);
EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE imageHandle);

// The record whose LoadedImage is the handle's loaded-image interface, or
// NULL when the handle is not an image.
ImageRecord* RecordOfHandle(EFI_HANDLE handle);
// Allocates pages, loads and relocates the image of `source` into them and
// fills the record's image fields; registers runtime drivers.
[[nodiscard]] EFI_STATUS PlaceImage(ImageRecord* record, ImageSource* source);
// Undoes everything LoadImage did and frees the record.
void DiscardImage(ImageRecord* record, bool freePages);

// Debug image information table (the header is published by start-up).
void AddDebugImageEntry(EFI_LOADED_IMAGE_PROTOCOL* loadedImage, EFI_HANDLE imageHandle);
void RemoveDebugImageEntry(EFI_HANDLE imageHandle);
// Called after every change of the debug image table, with the image
// placed and relocated: a debugger's breakpoint here (tools/gdb/) re-reads
// the table. Does nothing itself, and is never inlined away.
extern "C" void DebugImageTableChanged(EFI_HANDLE imageHandle);
// Slots in the table's array (used and free).
extern UINT32 DebugImageInfoCapacity;
inline constexpr UINT32 kDebugImageInfoGrowth = 512;

// Set when an image is loaded as a boot selection; the next StartImage
// reports the OS-loader progress code and clears it.
extern BOOLEAN BootImagePending;

// Progress codes of image services and the caller of the start report.
inline constexpr EFI_STATUS_CODE_VALUE kOsLoaderInitBegin = 0x03090002;  // EFI_SOFTWARE_EFI_OS_LOADER | EFI_SW_PC_INIT_BEGIN
inline constexpr EFI_STATUS_CODE_VALUE kDxeCoreInitBegin = 0x03040002;   // EFI_SOFTWARE_DXE_CORE | EFI_SW_PC_INIT_BEGIN
inline constexpr EFI_GUID kImageStartCallerId = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

// The loaded image holding `address`, for the exception dump (takes no
// lock; see support/Exceptions.h).
BOOLEAN FindLoadedImageAt(UINT64 address, ExceptionImage* image);

// Start-up: the globals of image services back to their build-time state.
void ResetImageServices();
// Debugging and tests: every loaded image on the debug output, and a
// consistency check of the debug table and the image records (NULL when
// every invariant holds, else the first fault found).
void DumpImages();
const char* CheckImageServices();
