// Non-volatile variables kept in a host file (the emulator's --vars FILE):
// loaded at start, written whole after every successful SetVariable.
//
// File format (little-endian): the 8 bytes "FWVARS01", the u32 byte count
// of the records that follow, then per variable a u32 name size in bytes
// (with its NUL), a u32 data size, the u32 attributes, the 16-byte GUID,
// the UCS-2 name and the data. Bytes after the counted records are left
// over from a longer earlier store and ignored (the host file is never
// shortened).
#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "platform/variables/Variables.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Variable.h"

namespace {

constexpr UINT8 kMagic[8] = {'F', 'W', 'V', 'A', 'R', 'S', '0', '1'};
constexpr UINTN kHeaderBytes = sizeof(kMagic) + sizeof(UINT32);
constexpr UINTN kRecordHeaderBytes = 3 * sizeof(UINT32) + sizeof(EFI_GUID);
constexpr UINTN kNameRoom = 1024;  // bytes of the longest name written

HOST_FILE Store = 0;
// Set while the file is being read back, so the writes that load it do not
// write it again.
bool Loading = false;

UINT32 ReadU32(const UINT8* at) {
  return static_cast<UINT32>(at[0]) | (static_cast<UINT32>(at[1]) << 8) | (static_cast<UINT32>(at[2]) << 16) |
         (static_cast<UINT32>(at[3]) << 24);
}

void WriteU32(UINT8* at, UINT32 value) {
  for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<UINT8>(value >> (8 * i));
}

// Appends one record to `out` (which has `room` bytes from `used`); false
// when it does not fit.
bool Append(UINT8* out, UINTN room, UINTN* used, const CHAR16* name, UINTN nameBytes, const EFI_GUID& guid,
            UINT32 attributes, const VOID* data, UINTN dataSize) {
  const UINTN bytes = kRecordHeaderBytes + nameBytes + dataSize;
  if (bytes > room - *used) return false;
  UINT8* at = out + *used;
  WriteU32(at, static_cast<UINT32>(nameBytes));
  WriteU32(at + 4, static_cast<UINT32>(dataSize));
  WriteU32(at + 8, attributes);
  CopyMemory(at + 12, &guid, sizeof(guid));
  CopyMemory(at + kRecordHeaderBytes, name, nameBytes);
  CopyMemory(at + kRecordHeaderBytes + nameBytes, data, dataSize);
  *used += bytes;
  return true;
}

// Basic algorithm: walk the store with GetNextVariableName, keep the
// non-volatile ones (GetVariable for data and attributes), write header
// and records at offset 0 in one write.
EFI_STATUS WriteStore() {
  const UINTN room = kHeaderBytes + kVariableStoreBytes + 256 * kRecordHeaderBytes;
  auto* out = static_cast<UINT8*>(AllocateBootData(room));
  auto* name = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, kNameRoom));
  auto* data = static_cast<UINT8*>(AllocateBootData(kMaxVariableBytes));
  EFI_STATUS status = EFI_SUCCESS;
  if (out == nullptr || name == nullptr || data == nullptr) status = EFI_OUT_OF_RESOURCES;
  UINTN used = kHeaderBytes;
  EFI_GUID guid = {};
  while (!EFI_ERROR(status)) {
    UINTN nameSize = kNameRoom;
    const EFI_STATUS next = StandInGetNextVariableName(&nameSize, name, &guid);
    if (next == EFI_NOT_FOUND) break;
    if (EFI_ERROR(next)) {
      status = next;
      break;
    }
    UINT32 attributes = 0;
    UINTN dataSize = kMaxVariableBytes;
    if (EFI_ERROR(StandInGetVariable(name, &guid, &attributes, &dataSize, data))) continue;
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    UINTN nameBytes = 0;
    while (name[nameBytes / 2] != 0) nameBytes += 2;
    nameBytes += 2;
    if (!Append(out, room, &used, name, nameBytes, guid, attributes, data, dataSize)) status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(status)) {
    CopyMemory(out, kMagic, sizeof(kMagic));
    WriteU32(out + sizeof(kMagic), static_cast<UINT32>(used - kHeaderBytes));
    UINTN size = used;
    status = HostServices()->WriteFile(Store, 0, &size, out);
    if (!EFI_ERROR(status) && size != used) status = EFI_DEVICE_ERROR;
  }
  if (data != nullptr) {
    ZeroMemory(data, kMaxVariableBytes);  // variables may hold secrets
    FreeLibPool(data);
  }
  if (out != nullptr) {
    ZeroMemory(out, room);
    FreeLibPool(out);
  }
  if (name != nullptr) FreeLibPool(name);
  return status;
}

// Reads the records back through SetVariable. A file that is not a store
// (wrong magic, a record that runs past the count) loads what came before
// the damage, and the next write replaces it.
void LoadStore() {
  UINT64 fileSize = 0;
  HOST_SERVICES_PROTOCOL* host = HostServices();
  if (EFI_ERROR(host->FileSize(Store, &fileSize)) || fileSize < kHeaderBytes) return;
  if (fileSize > kHeaderBytes + kVariableStoreBytes + 256 * kRecordHeaderBytes) return;
  UINTN size = static_cast<UINTN>(fileSize);
  auto* bytes = static_cast<UINT8*>(AllocateBootData(size));
  if (bytes == nullptr) return;
  if (EFI_ERROR(host->ReadFile(Store, 0, &size, bytes)) || size < kHeaderBytes ||
      CompareMemory(bytes, kMagic, sizeof(kMagic)) != 0) {
    FreeLibPool(bytes);
    return;
  }
  const UINTN end = kHeaderBytes + ReadU32(bytes + sizeof(kMagic));
  Loading = true;
  for (UINTN at = kHeaderBytes; end <= size && at + kRecordHeaderBytes <= end;) {
    const UINT32 nameBytes = ReadU32(bytes + at), dataSize = ReadU32(bytes + at + 4);
    const UINT32 attributes = ReadU32(bytes + at + 8);
    const UINTN record = kRecordHeaderBytes + static_cast<UINTN>(nameBytes) + dataSize;
    if (nameBytes < 4 || (nameBytes & 1) != 0 || record > end - at) break;
    // A copy, terminated where its size says: the file's name may lack
    // its NUL, and may sit at an odd offset.
    auto* copy = static_cast<CHAR16*>(AllocateBootData(nameBytes));
    if (copy == nullptr) break;
    CopyMemory(copy, bytes + at + kRecordHeaderBytes, nameBytes);
    copy[nameBytes / 2 - 1] = 0;
    EFI_GUID guid;
    CopyMemory(&guid, bytes + at + 12, sizeof(guid));
    (void)StandInSetVariable(copy, &guid, attributes & ~EFI_VARIABLE_APPEND_WRITE, dataSize,
                             bytes + at + kRecordHeaderBytes + nameBytes);
    FreeLibPool(copy);
    at += record;
  }
  Loading = false;
  ZeroMemory(bytes, size);
  FreeLibPool(bytes);
}

EFI_STATUS EFIAPI PersistingSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                        VOID* data) {
  const EFI_STATUS status = StandInSetVariable(name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status) || Loading || Store == 0) return status;
  // The change is made; a store that cannot be written is the device's
  // failure, as a flash write error would be.
  return EFI_ERROR(WriteStore()) ? EFI_DEVICE_ERROR : status;
}

}  // namespace

void KeepVariablesInHostFile() {
  HOST_SERVICES_PROTOCOL* host = HostServices();
  HOST_BOOT_REQUEST request = {};
  Store = 0;
  if (host == nullptr || EFI_ERROR(host->GetBootRequest(&request)) || request.VariableStore == 0) return;
  Store = request.VariableStore;
  LoadStore();
  EFI_RUNTIME_SERVICES* rt = LibSystemTable->RuntimeServices;
  rt->SetVariable = &PersistingSetVariable;
  RefreshTableCrc(&rt->Hdr);
}
