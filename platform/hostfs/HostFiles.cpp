// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL over a host folder
// the emulator opened (host services OpenFile/ReadFile). Read-only: the
// application's folder is the host user's, not the firmware's. Directory
// reads list nothing.
#include "platform/hostfs/HostFiles.h"

#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/common/WideText.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace {

// Marks a live record; RecordOf compares it before any method uses the fields.
constexpr UINT32 kFileSignature = StandInSignature('h', 'f', 'i', 'l');

// One open handle. Callers see the address of File, and the fields around it stay private to this
// driver. The record owns Name, and owns Host too unless that is the shared Root.
struct HostFileRecord {
  UINT32 Signature;
  EFI_FILE_PROTOCOL File;
  HOST_FILE Host;
  BOOLEAN IsDirectory;
  UINT64 Position;
  CHAR16* Name;  // pool; the last path component, for GetInfo
};

// The application's folder, set once by HostFilesEntry. Records from OpenVolume share it, so
// closing one of them must leave it open.
HOST_FILE Root = 0;

// Steps back from the File member to the record around it: with File at offset 8, a protocol
// pointer of 0x1008 gives the record at 0x1000. Returns null for a null pointer or a wrong
// signature, which the methods report as an invalid parameter.
HostFileRecord* RecordOf(EFI_FILE_PROTOCOL* file) {
  if (file == nullptr) return nullptr;
  auto* record = reinterpret_cast<HostFileRecord*>(reinterpret_cast<UINT8*>(file) - offsetof(HostFileRecord, File));
  return record->Signature == kFileSignature ? record : nullptr;
}

EFI_FILE_PROTOCOL* NewFile(HOST_FILE host, BOOLEAN isDirectory, const CHAR16* name);

EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** newHandle, CHAR16* name, UINT64 mode, UINT64) {
  HostFileRecord* record = RecordOf(self);
  if (record == nullptr || newHandle == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  // Refused before the host is asked, so no request to write or create reaches the host folder.
  if ((mode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) != 0) return EFI_WRITE_PROTECTED;
  if (!record->IsDirectory) return EFI_NOT_FOUND;
  HOST_SERVICES_PROTOCOL* host = HostServices();
  HOST_FILE file = 0;
  BOOLEAN isDirectory = FALSE;
  EFI_STATUS status = host->OpenFile(record->Host, name, mode, &file, &isDirectory);
  if (EFI_ERROR(status)) return status;
  // Finds the last path component for GetInfo: "\EFI\app.efi" gives "app.efi". A backslash at the
  // very end starts no new component, so the name is not left empty.
  const CHAR16* last = name;
  for (const CHAR16* c = name; *c != 0; ++c) {
    if (*c == u'\\' && c[1] != 0) last = c + 1;
  }
  *newHandle = NewFile(file, isDirectory, last);
  // Without a record nothing would own the host file, so it is closed here.
  if (*newHandle == nullptr) {
    (void)host->CloseFile(file);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL* self) {
  HostFileRecord* record = RecordOf(self);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // The root folder stays open for other handles and later OpenVolume calls.
  if (record->Host != Root) (void)HostServices()->CloseFile(record->Host);
  record->Signature = 0;
  FreeLibPool(record->Name);
  FreeLibPool(record);
  return EFI_SUCCESS;
}

// Closes the handle even though the file stays, as UEFI requires of Delete; the warning tells the
// caller that nothing was removed.
EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL* self) {
  (void)Close(self);
  return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
  HostFileRecord* record = RecordOf(self);
  if (record == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (record->IsDirectory) {
    *size = 0;  // no entries listed
    return EFI_SUCCESS;
  }
  UINT64 length = 0;
  HOST_SERVICES_PROTOCOL* host = HostServices();
  if (EFI_ERROR(host->FileSize(record->Host, &length))) return EFI_DEVICE_ERROR;
  // SetPosition accepts a place beyond the end, and it is refused here. A position exactly at the
  // end passes and reads 0 bytes with success, which is how callers see the end of the file.
  if (record->Position > length) return EFI_DEVICE_ERROR;
  // With 1000 bytes in the file, position 900 and a request for 512, the size becomes 100. The
  // test above keeps this subtraction from wrapping.
  if (*size > length - record->Position) *size = static_cast<UINTN>(length - record->Position);
  EFI_STATUS status = host->ReadFile(record->Host, record->Position, size, buffer);
  if (EFI_ERROR(status)) return status;
  record->Position += *size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL* self, UINTN*, VOID*) {
  return RecordOf(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL* self, UINT64* position) {
  HostFileRecord* record = RecordOf(self);
  if (record == nullptr || position == nullptr) return EFI_INVALID_PARAMETER;
  if (record->IsDirectory) return EFI_UNSUPPORTED;
  *position = record->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL* self, UINT64 position) {
  HostFileRecord* record = RecordOf(self);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Position 0 rewinds a directory; since reads list nothing, there is no state to reset.
  if (record->IsDirectory) {
    if (position != 0) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }
  // All bits set is UEFI's request for the end of the file.
  if (position == ~0ull) {
    UINT64 length = 0;
    if (EFI_ERROR(HostServices()->FileSize(record->Host, &length))) return EFI_DEVICE_ERROR;
    position = length;
  }
  record->Position = position;
  return EFI_SUCCESS;
}

// Callers usually call twice: a buffer that is too small gets the needed size back, and the second
// call fills it.
EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size, VOID* buffer) {
  HostFileRecord* record = RecordOf(self);
  if (record == nullptr || type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID fileInfo = EFI_FILE_INFO_ID;
  if (!GuidEqual(*type, fileInfo)) return EFI_UNSUPPORTED;
  const UINTN nameBytes = (WideLength(record->Name) + 1) * sizeof(CHAR16);
  // Counts from the offset of FileName rather than the structure's size, because the name, with
  // its terminator, runs on past the fixed fields.
  const UINTN needed = offsetof(EFI_FILE_INFO, FileName) + nameBytes;
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT64 length = 0;
  if (!record->IsDirectory && EFI_ERROR(HostServices()->FileSize(record->Host, &length))) return EFI_DEVICE_ERROR;
  auto* info = static_cast<EFI_FILE_INFO*>(buffer);
  // The fields not set below, such as the times, read as zero.
  ZeroMemory(info, needed);
  info->Size = needed;
  info->FileSize = length;
  // Rounds up to whole 512-byte blocks: 1000 gives 1024, 512 stays 512 and 0 stays 0.
  info->PhysicalSize = (length + 511) & ~511ull;
  info->Attribute = EFI_FILE_READ_ONLY | (record->IsDirectory ? EFI_FILE_DIRECTORY : 0);
  CopyMemory(info->FileName, record->Name, nameBytes);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID*, UINTN, VOID*) {
  return RecordOf(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL* self) { return RecordOf(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// Copies the name, so the caller's string may go away. On failure it returns null and leaves the
// host file to the caller. Position starts at 0 because the pool is zeroed.
EFI_FILE_PROTOCOL* NewFile(HOST_FILE host, BOOLEAN isDirectory, const CHAR16* name) {
  auto* record = static_cast<HostFileRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(HostFileRecord)));
  if (record == nullptr) return nullptr;
  const UINTN nameBytes = (WideLength(name) + 1) * sizeof(CHAR16);
  record->Name = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, nameBytes));
  if (record->Name == nullptr) {
    FreeLibPool(record);
    return nullptr;
  }
  CopyMemory(record->Name, name, nameBytes);
  record->Signature = kFileSignature;
  // The order follows the protocol's layout. The four nulls stand for the asynchronous calls,
  // which this table does not offer.
  record->File = {0x00010000, &Open,        &Close,   &Delete, &Read, &Write, &GetPosition, &SetPosition,
                  &GetInfo,   &SetInfo,     &Flush,   nullptr, nullptr, nullptr, nullptr};
  record->Host = host;
  record->IsDirectory = isDirectory;
  return &record->File;
}

// Makes a new record for each call, so each root handle is closed on its own.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
  if (root == nullptr) return EFI_INVALID_PARAMETER;
  *root = NewFile(Root, TRUE, u"");
  return *root != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem = {0x00010000, &OpenVolume};

#pragma pack(push, 1)
// Packed because device path nodes follow each other without gaps: a reader finds End by adding
// the first node's length to its address.
struct HostFilesDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// The lengths are stored low byte first; both nodes are shorter than 256 bytes, so the high byte
// is 0.
HostFilesDevicePath DevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, HostFilesVendorGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

}  // namespace

extern "C" EFI_STATUS EFIAPI HostFilesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  HOST_SERVICES_PROTOCOL* host = HostServices();
  HOST_BOOT_REQUEST request = {};
  // Nothing to serve without a host folder: the driver unloads.
  if (host == nullptr || EFI_ERROR(host->GetBootRequest(&request)) || request.Kind != HostBootApplication) {
    return EFI_UNSUPPORTED;
  }
  // Set before the protocols are installed, since OpenVolume may be called as soon as they are
  // visible.
  Root = request.AppDirectory;
  EFI_HANDLE handle = nullptr;
  EFI_GUID fs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_GUID path = EFI_DEVICE_PATH_PROTOCOL_GUID;
  // The null handle makes the boot services create a new one. Installing both interfaces in one
  // call means that a failure leaves neither behind, and the status becomes the driver's own
  // result.
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &fs, &FileSystem, &path, &DevicePath, nullptr);
}
