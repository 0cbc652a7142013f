// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI standard, volume 3, "Firmware
// Storage Code Definitions"): file-level access to a firmware volume.
#pragma once

#include "uefi/SystemTable.h"

// Declares the interface for reading, writing and listing files in a firmware volume, with files
// named by GUID. GetNextFile walks the volume using a caller-held key, and the GUID it returns can
// be passed to ReadFile for the whole file or to ReadSection for one section. WriteFile takes an
// array of file descriptions and a policy for how the update is carried out. The protocol pointer
// is const in each call.
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_WRITE_POLICY;

// Section type of a PE32+ image (the only one the file reader asks for).
// The section definitions proper live with the firmware-volume formats; this
// header stands alone until they are present.
#if __has_include("pi/FirmwareSection.h")
#include "pi/FirmwareSection.h"
#else
// Fallback for builds without the section header; its type and value must agree with that header,
// or the two build setups would request different sections.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
#endif

inline constexpr EFI_FV_WRITE_POLICY EFI_FV_UNRELIABLE_WRITE = 0x00000000;
// A reliable write must leave the old or the new file intact if power fails partway; the
// unreliable policy gives no such promise.
inline constexpr EFI_FV_WRITE_POLICY EFI_FV_RELIABLE_WRITE = 0x00000001;

struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID* NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  // Three padding bytes after Type put FileAttributes at 12 and Buffer at 16; tail padding after
  // BufferSize rounds 28 up to 32, the stride of the FileData array.
  VOID* Buffer;
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_WRITE_FILE_DATA) == 32);
static_assert(offsetof(EFI_FV_WRITE_FILE_DATA, Buffer) == 16);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FV_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// The attributes go in by pointer because the resulting volume settings are written back through
// it.
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                  EFI_FV_ATTRIBUTES* FvAttributes);
// A NULL *Buffer makes the volume allocate the buffer from pool; the caller
// frees it.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                             VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                             EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
// SectionInstance counts from zero among sections of the requested type, so 1 selects the second
// match.
typedef EFI_STATUS(EFIAPI* EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                                UINTN* BufferSize, UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* EFI_FV_WRITE_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                                              EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
// Key must point to KeySize bytes, zeroed before the first call and then left unchanged between
// calls. FileType is also an input: zero matches all types, and since the found type overwrites
// it, a filter must be set again each time.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_NEXT_FILE)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                                 EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
// BufferSize is in and out here, while SetInfo takes it by value.
typedef EFI_STATUS(EFIAPI* EFI_FV_GET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                                            UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FV_SET_INFO)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                                            UINTN BufferSize, const VOID* Buffer);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Four padding bytes follow, so ParentHandle lands at 56 rather than 52.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
