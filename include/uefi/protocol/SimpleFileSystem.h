// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL and EFI_FILE_INFO
// (UEFI standard, "File Protocols").
#pragma once

#include "uefi/SystemTable.h"

inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Open modes.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

// File attribute bits.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002ull;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004ull;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008ull;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ull;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020ull;
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037ull;

// Followed by the NUL-terminated file name; Size counts the whole record.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID* Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32);

struct EFI_FILE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, CHAR16* FileName,
                                          UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL* This, UINT64* Position);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL* This, UINT64 Position);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN* BufferSize,
                                              VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL* This, EFI_GUID* InformationType, UINTN BufferSize,
                                              VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                                             CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes,
                                             EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH_EX)(EFI_FILE_PROTOCOL* This, EFI_FILE_IO_TOKEN* Token);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_FILE_DELETE Delete;
  EFI_FILE_READ Read;
  EFI_FILE_WRITE Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_FILE_SET_INFO SetInfo;
  EFI_FILE_FLUSH Flush;
  // Revision 2 only.
  EFI_FILE_OPEN_EX OpenEx;
  EFI_FILE_READ_EX ReadEx;
  EFI_FILE_WRITE_EX WriteEx;
  EFI_FILE_FLUSH_EX FlushEx;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This,
                                                                       EFI_FILE_PROTOCOL** Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
