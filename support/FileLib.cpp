/*
 * Turns a device path into one buffer by trying sources in a fixed order: firmware volume, file
 * system, load-file2, load-file. Each source asks LocateOnPath for its protocol and for the part
 * of the path that protocol's handle does not cover, then reads from there. A source fills the
 * shared FileContents only on success, so the next one starts from untouched defaults. The entry
 * point checks the boot services pointer and the path first, since the helpers use both unchecked.
 * A returned buffer belongs to the caller.
 */
#include "support/FileLib.h"

#include "support/DevicePathLib.h"
#include "support/Library.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "uefi/protocol/LoadFile.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace {

struct FileContents {
  VOID* Buffer = nullptr;
  UINTN Size = 0;
  // Stays 0 unless the firmware volume source sets it.
  UINT32 AuthenticationStatus = 0;
};

// The protocol `guid` on the handle nearest to the end of `path`; `path` is
// advanced to the part the handle does not cover.
VOID* LocateOnPath(const EFI_GUID& guid, EFI_DEVICE_PATH_PROTOCOL** path) {
  EFI_GUID name = guid;
  EFI_HANDLE handle = nullptr;
  // LocateDevicePath moves the caller's pointer forward, which is why each source passes a local
  // copy and leaves the original path for the next source.
  if (EFI_ERROR(LibBootServices->LocateDevicePath(&name, path, &handle))) return nullptr;
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(handle, &name, &interface))) return nullptr;
  return interface;
}

// 1. A firmware-file node after a volume: its PE32 section, else the file.
bool ReadFromFirmwareVolume(EFI_DEVICE_PATH_PROTOCOL* path, FileContents& out) {
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(LocateOnPath(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &remaining));
  if (fv == nullptr) return false;
  if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_PIWG_FW_FILE_DP) return false;
  // The node must hold its 4-byte header and a 16-byte GUID, 20 bytes in total, before the name is
  // copied out of it.
  if (DevicePathNodeLength(remaining) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) return false;
  EFI_GUID name;
  CopyMemory(&name, reinterpret_cast<const UINT8*>(remaining) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));

  return ReadFirmwareFileImage(fv, name, &out.Buffer, &out.Size, &out.AuthenticationStatus);
}

}  // namespace

bool ReadFirmwareFileImage(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, VOID** buffer, UINTN* size,
                           UINT32* authenticationStatus) {
  // A NULL buffer makes the volume allocate it; on failure it allocates
  // nothing.
  EFI_GUID file = name;
  VOID* data = nullptr;
  UINTN length = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = fv->ReadSection(fv, &file, EFI_SECTION_PE32, 0, &data, &length, &authentication);
  // A file without a readable PE32 section is fetched whole. The three results are cleared first
  // so that ReadFile also starts from a NULL buffer and nothing of the failed attempt remains.
  if (EFI_ERROR(status)) {
    data = nullptr;
    length = 0;
    authentication = 0;
    EFI_FV_FILETYPE type = 0;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    status = fv->ReadFile(fv, &file, &data, &length, &type, &attributes, &authentication);
  }
  // Success without a buffer counts as failure, and the caller's outputs are written only past
  // this point.
  if (EFI_ERROR(status) || data == nullptr) return false;
  *buffer = data;
  *size = length;
  *authenticationStatus = authentication;
  return true;
}

namespace {

// Opens `node`'s file name relative to `directory` for reading. The name is
// copied first: device-path nodes carry no alignment, a CHAR16 string must.
EFI_FILE_PROTOCOL* OpenNode(EFI_FILE_PROTOCOL* directory, const EFI_DEVICE_PATH_PROTOCOL* node) {
  // What follows the header is the name: a 12-byte node leaves 8 bytes, three characters and their
  // NUL.
  UINTN nameBytes = DevicePathNodeLength(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto* name = static_cast<CHAR16*>(AllocateBootData(nameBytes));
  if (name == nullptr) return nullptr;
  CopyMemory(name, reinterpret_cast<const UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), nameBytes);
  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = directory->Open(directory, &file, name, EFI_FILE_MODE_READ, 0);
  FreeLibPool(name);
  return EFI_ERROR(status) ? nullptr : file;
}

// The whole of an open regular file; the file stays open.
bool ReadWholeFile(EFI_FILE_PROTOCOL* file, FileContents& out) {
  EFI_GUID infoId = EFI_FILE_INFO_ID;
  UINTN infoSize = 0;
  // With size 0 the only useful answer is "buffer too small", which puts the needed size in
  // infoSize; any other status, even success, ends the attempt.
  if (file->GetInfo(file, &infoId, &infoSize, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  // FileName is the variable tail, so this much guarantees that Attribute and FileSize can be
  // read.
  if (infoSize < offsetof(EFI_FILE_INFO, FileName)) return false;
  auto* info = static_cast<EFI_FILE_INFO*>(AllocateBootData(infoSize));
  if (info == nullptr) return false;
  bool done = false;
  if (!EFI_ERROR(file->GetInfo(file, &infoId, &infoSize, info)) && (info->Attribute & EFI_FILE_DIRECTORY) == 0) {
    UINTN size = static_cast<UINTN>(info->FileSize);
    VOID* buffer = AllocateBootData(size);
    // Read replaces size with the number of bytes it delivered, and that count is what gets
    // reported, not FileSize.
    if (buffer != nullptr && !EFI_ERROR(file->Read(file, &size, buffer))) {
      out = {buffer, size, 0};
      done = true;
    } else {
      FreeLibPool(buffer);
    }
  }
  FreeLibPool(info);
  return done;
}

// 2. File-path nodes opened one below the other from the volume's root.
bool ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL* path, FileContents& out) {
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  auto* fs =
      static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(LocateOnPath(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining));
  if (fs == nullptr) return false;
  EFI_FILE_PROTOCOL* current = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &current)) || current == nullptr) return false;

  const EFI_DEVICE_PATH_PROTOCOL* node = remaining;
  // Each node opens relative to the one before, and the parent is closed once the child has been
  // tried. For nodes "EFI" and "app.efi", the root opens "EFI" and closes, then "EFI" opens
  // "app.efi" and closes. If an open fails, no handle is left to close.
  for (; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) break;
    EFI_FILE_PROTOCOL* next = OpenNode(current, node);
    (void)current->Close(current);
    current = next;
    if (current == nullptr) return false;
  }
  // A node of another kind stops the walk before the end, so nothing is read. A path ending at the
  // volume itself leaves the root here, which ReadWholeFile refuses as a directory.
  bool done = IsDevicePathEnd(node) && ReadWholeFile(current, out);
  (void)current->Close(current);
  return done;
}

// 3 and 4. Load-file protocols: a size query, then the read.
bool ReadFromLoadFile(const EFI_GUID& protocol, BOOLEAN bootPolicy, EFI_DEVICE_PATH_PROTOCOL* path,
                      FileContents& out) {
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  // Load-file2 has the same single-function layout as load-file, so one cast serves both GUIDs.
  auto* loader = static_cast<EFI_LOAD_FILE_PROTOCOL*>(LocateOnPath(protocol, &remaining));
  if (loader == nullptr) return false;
  UINTN size = 0;
  if (loader->LoadFile(loader, remaining, bootPolicy, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  VOID* buffer = AllocateBootData(size);
  if (buffer == nullptr) return false;
  // The same remaining path and policy are passed as in the size query, and size is updated again
  // by the call; on failure the buffer is released here because out has not taken it.
  if (EFI_ERROR(loader->LoadFile(loader, remaining, bootPolicy, &size, buffer))) {
    FreeLibPool(buffer);
    return false;
  }
  out = {buffer, size, 0};
  return true;
}

}  // namespace

VOID* ReadFileByDevicePath(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL* filePath, UINTN* fileSize,
                           UINT32* authenticationStatus) {
  // Cleared before any check, so every failing return leaves zeros in whichever outputs were
  // supplied.
  if (fileSize != nullptr) *fileSize = 0;
  if (authenticationStatus != nullptr) *authenticationStatus = 0;
  if (fileSize == nullptr || authenticationStatus == nullptr || LibBootServices == nullptr) return nullptr;
  // Every source below walks the nodes; a malformed path is read by none.
  if (!DevicePathIsValid(filePath, 0)) return nullptr;
  auto* path = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath);

  FileContents contents;
  // Evaluation stops at the first source that succeeds. With bootPolicy TRUE the load-file2 step
  // is skipped and load-file receives TRUE; with FALSE both may be tried.
  bool found = ReadFromFirmwareVolume(path, contents) || ReadFromFileSystem(path, contents) ||
               (!bootPolicy && ReadFromLoadFile(EFI_LOAD_FILE2_PROTOCOL_GUID, FALSE, path, contents)) ||
               ReadFromLoadFile(EFI_LOAD_FILE_PROTOCOL_GUID, bootPolicy, path, contents);
  if (!found) return nullptr;
  *fileSize = contents.Size;
  *authenticationStatus = contents.AuthenticationStatus;
  return contents.Buffer;
}
