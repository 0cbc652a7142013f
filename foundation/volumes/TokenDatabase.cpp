// The recovery-mode token database refresh and the built-in entry table of
// start-up that runs it.
#include "foundation/volumes/TokenDatabase.h"

#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "pi/FirmwareSection.h"

namespace {

// The volume named TokenVolumeName: its PI firmware-volume media node and
// the end node.
struct TokenVolumePath {
  MEDIA_FW_VOL_DEVICE_PATH Volume;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// Code that walks a device path steps from node to node by length, so the end node must follow the
// volume node without padding: 20 bytes plus 4.
static_assert(sizeof(TokenVolumePath) == 24);

// The handle of the volume named TokenVolumeName, or NULL.
EFI_HANDLE NamedTokenVolume() {
  // Each node length is stored as two bytes, low byte first. The 20-byte volume node and the
  // 4-byte end node both fit in the low byte, so the high byte is 0.
  TokenVolumePath path = {{{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0}},
                           TokenVolumeName},
                          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  // LocateDevicePath advances this pointer past the part it matched, so it gets a local variable
  // that can be overwritten.
  auto* remaining = &path.Volume.Header;
  EFI_HANDLE handle = nullptr;
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  if (EFI_ERROR(BootServices->LocateDevicePath(&fv2, &remaining, &handle))) return nullptr;
  return handle;
}

EFI_STATUS OpenVolume(EFI_HANDLE handle, EFI_FIRMWARE_VOLUME2_PROTOCOL** volume) {
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  return BootServices->HandleProtocol(handle, &fv2, reinterpret_cast<VOID**>(volume));
}

// The NULL in *buffer makes ReadSection allocate a pool buffer of the section's size. On success
// that buffer passes to the caller, who frees it.
EFI_STATUS ReadRawSection(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, VOID** buffer, UINTN* size) {
  UINT32 authentication = 0;
  *buffer = nullptr;
  *size = 0;
  return volume->ReadSection(volume, &TokenDatabaseFileGuid, EFI_SECTION_RAW, 0, buffer, size, &authentication);
}

// Bytes of the list from its first block up to and including the end
// block; 0 when the walk does not reach an end block.
UINTN HobListSize(const VOID* list) {
  // The end test comes before each step, so the walk does not go past the end block. A 56-byte
  // hand-off block followed by the 8-byte end block gives 64.
  const VOID* hob = list;
  while (hob != nullptr && !IsEndHob(hob)) hob = NextHob(hob);
  if (hob == nullptr) return 0;
  return static_cast<UINTN>(static_cast<const UINT8*>(hob) - static_cast<const UINT8*>(list)) +
         sizeof(EFI_HOB_GENERIC_HEADER);
}

UINT32 ReadU32(const UINT8* at) {
  UINT32 value;
  // Copied bytewise because the address may not be 4-byte aligned, as with fields inside a file or
  // a section header.
  CopyMemory(&value, at, sizeof(value));
  return value;
}

// A decision block overrides the boot mode: when one is present, only a byte of 1 at
// kRefreshDecisionOffset asks for the refresh, and any other value or a block too short to hold it
// declines, even in recovery mode.
bool RefreshRequested(const VOID* list) {
  if (auto* decision = FindGuidHob(TokenRefreshDecisionHobGuid, list)) {
    return GuidHobDataSize(decision) > kRefreshDecisionOffset &&
           static_cast<const UINT8*>(GuidHobData(decision))[kRefreshDecisionOffset] == 1;
  }
  auto* handOff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  // BootMode is read only once the first block is known to be the hand-off table, since another
  // block type would have different data there.
  return handOff->Header.HobType == EFI_HOB_TYPE_HANDOFF && handOff->BootMode == BOOT_IN_RECOVERY_MODE;
}

// Repoints the first matching entry in place; the entry count and the table itself stay as they
// are. Without a matching entry nothing is changed.
void PointHobListTableAt(EFI_SYSTEM_TABLE* systemTable, VOID* list) {
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (GuidEqual(entry.VendorGuid, EFI_HOB_LIST_GUID)) {
      entry.VendorTable = list;
      return;
    }
  }
}

// Every GUID block named `guid` at or after `start`.
template <typename Visitor>
void ForEachGuidHob(const EFI_GUID& guid, VOID* start, Visitor&& visit) {
  // The step to the next block runs after the visitor returns and starts from the visited block. A
  // visitor may therefore change the block's type, but must leave its length intact.
  for (auto* hob = const_cast<EFI_HOB_GUID_TYPE*>(FindGuidHob(guid, start)); hob != nullptr;
       hob = const_cast<EFI_HOB_GUID_TYPE*>(FindGuidHob(guid, NextHob(hob)))) {
    visit(hob);
  }
}

}  // namespace

// When the named volume exists its result is final: an error there is returned and no other volume
// is tried. The search over all volumes runs only when no such volume is found.
EFI_STATUS ReadTokenDatabaseFile(VOID** buffer, UINTN* size) {
  if (EFI_HANDLE named = NamedTokenVolume()) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
    EFI_STATUS status = OpenVolume(named, &volume);
    if (EFI_ERROR(status)) return status;
    return ReadRawSection(volume, buffer, size);
  }
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = BootServices->LocateHandleBuffer(ByProtocol, &fv2, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  // Covers an empty handle list. Otherwise the loop overwrites it, and when every volume fails the
  // caller gets the error of the last one tried.
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
    status = OpenVolume(handles[i], &volume);
    if (EFI_ERROR(status)) continue;
    status = ReadRawSection(volume, buffer, size);
    if (!EFI_ERROR(status)) break;
  }
  (void)BootServices->FreePool(handles);
  return status;
}

VOID* LoadTokenNameTable(bool fromHandOffBlock, UINTN* size) {
  *size = 0;
  if (fromHandOffBlock) {
    auto* hob = const_cast<EFI_HOB_GUID_TYPE*>(FindGuidHob(TokenNameTableGuid, HobList));
    // The block's data is the 8-byte address of the table, not the table itself, so anything
    // shorter cannot be used.
    if (hob == nullptr || GuidHobDataSize(hob) < sizeof(UINT64)) return nullptr;
    UINT64 address;
    CopyMemory(&address, GuidHobData(hob), sizeof(address));
    // Keeps the subtraction below from wrapping under address zero.
    if (address < sizeof(EFI_COMMON_SECTION_HEADER)) return nullptr;
    // The address is of the section body; its header's 24-bit size, which
    // counts the 4-byte header, sits just before it.
    auto* body = reinterpret_cast<const UINT8*>(address);
    // The mask drops the type byte that shares the word with the size. A word of 0x19000104 gives
    // 0x104, or 260 bytes, and so a body of 256.
    const UINT32 sectionSize = ReadU32(body - sizeof(EFI_COMMON_SECTION_HEADER)) & 0x00FFFFFF;
    if (sectionSize < sizeof(EFI_COMMON_SECTION_HEADER)) return nullptr;
    VOID* copy = nullptr;
    const UINTN length = sectionSize - sizeof(EFI_COMMON_SECTION_HEADER);
    if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, length, &copy))) return nullptr;
    CopyMemory(copy, body, length);
    // Done only after the copy has succeeded, so an earlier failure leaves the block findable.
    // During a refresh HobList is already the new list, so the mark lands there and not in the old
    // one.
    hob->Header.HobType = EFI_HOB_TYPE_UNUSED;
    *size = length;
    return copy;
  }
  EFI_HANDLE named = NamedTokenVolume();
  EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
  if (named == nullptr || EFI_ERROR(OpenVolume(named, &volume))) return nullptr;
  VOID* table = nullptr;
  UINTN length = 0;
  UINT32 authentication = 0;
  if (EFI_ERROR(volume->ReadSection(volume, &TokenNameTableGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0, &table,
                                    &length, &authentication))) {
    return nullptr;
  }
  // A section of this type begins with its subtype GUID. The length is tested first so the GUID
  // can be read, and the GUID stays at the front of the returned table and counts in its size.
  if (length < sizeof(EFI_GUID) || !GuidEqual(*static_cast<const EFI_GUID*>(table), TokenNameTableSubtypeGuid)) {
    (void)BootServices->FreePool(table);
    return nullptr;
  }
  *size = length;
  return table;
}

// Without the old table there are no names to match, so the new database keeps its flash contents,
// selector included. The old table is loaded first, which retires its hand-off block even when the
// flash table then turns out to be missing.
void MergeTokenValues(const TokenDatabaseView& oldDb, const TokenDatabaseView& newDb) {
  UINTN oldSize = 0, newSize = 0;
  VOID* oldTable = LoadTokenNameTable(true, &oldSize);
  if (oldTable == nullptr) return;
  VOID* newTable = LoadTokenNameTable(false, &newSize);
  if (newTable != nullptr) {
    MergeTokenValuesWithTables(oldDb, newDb, static_cast<const UINT8*>(oldTable), oldSize,
                               static_cast<const UINT8*>(newTable), newSize);
    (void)BootServices->FreePool(newTable);
  }
  (void)BootServices->FreePool(oldTable);
}

EFI_STATUS EFIAPI RefreshTokenDatabase(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  // Kept because HobList is switched to the new list halfway through, while the old one is still
  // needed for the wipe at the end.
  VOID* const oldList = HobList;
  if (oldList == nullptr || !RefreshRequested(oldList)) return EFI_SUCCESS;

  VOID* file = nullptr;
  UINTN fileSize = 0;
  EFI_STATUS status = ReadTokenDatabaseFile(&file, &fileSize);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_ERROR, "token database refresh: no database file in flash (status 0x%lx)\n", status);
    return status;
  }
  // The lengths come from flash: the initialised part must be in the file.
  const UINT32 initLength = fileSize >= kTokenHeaderSize ? ReadU32(static_cast<UINT8*>(file) + kTokenInitLengthOffset) : 0;
  const UINT32 zeroLength = fileSize >= kTokenHeaderSize ? ReadU32(static_cast<UINT8*>(file) + kTokenZeroLengthOffset) : 0;
  const UINTN oldSize = HobListSize(oldList);
  // The sum is made in 64 bits so that two large 32-bit lengths cannot wrap, then rounded up to
  // the 8-byte block alignment: 24 + 1000 + 301 = 1325 becomes 1328.
  const UINT64 blockLength = (sizeof(EFI_HOB_GUID_TYPE) + static_cast<UINT64>(initLength) + zeroLength + 7) & ~7ull;
  // A block's length field has 16 bits, hence the 0xFFFF limit. An old size of 0 means no end
  // block was reached. Everything that can fail comes before the list is switched, so an error
  // leaves the old database in use.
  if (fileSize < kTokenHeaderSize || initLength > fileSize || oldSize == 0 || blockLength > 0xFFFF) {
    DebugPrint(DEBUG_ERROR, "token database refresh: flash database of %lu bytes (%u + %u) does not fit; kept\n",
               static_cast<UINT64>(fileSize), initLength, zeroLength);
    (void)BootServices->FreePool(file);
    return EFI_VOLUME_CORRUPTED;
  }

  // The old list without its end block, the new block, a new end block.
  const UINTN newSize = oldSize + static_cast<UINTN>(blockLength);
  VOID* newList = nullptr;
  status = BootServices->AllocatePool(EfiBootServicesData, newSize, &newList);
  if (EFI_ERROR(status)) {
    (void)BootServices->FreePool(file);
    return status;
  }
  // Supplies the zero part of the database and the alignment padding, since only the initialised
  // part is copied from the file.
  ZeroMemory(newList, newSize);
  CopyMemory(newList, oldList, oldSize);
  PointHobListTableAt(systemTable, newList);
  // Must precede the merge: LoadTokenNameTable searches HobList, and the table block it marks
  // unused has to be the one in the new list.
  HobList = newList;

  // The new block starts on top of the copied end block. That is why newSize adds only
  // blockLength: the old size already has room for one end block.
  auto* block = reinterpret_cast<EFI_HOB_GUID_TYPE*>(static_cast<UINT8*>(newList) + oldSize -
                                                     sizeof(EFI_HOB_GENERIC_HEADER));
  block->Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(blockLength), 0};
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(block) + blockLength);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  auto* newData = reinterpret_cast<UINT8*>(block + 1);
  CopyMemory(newData, file, initLength);

  // The new block has no name yet, so the first named one is the old one.
  if (auto* old = FindGuidHob(TokenDatabaseHobGuid, newList)) {
    // The old view points into the new list's copy of the old block. The new view's size leaves
    // out the alignment padding, so the merge cannot place values there.
    MergeTokenValues({static_cast<UINT8*>(const_cast<VOID*>(GuidHobData(old))), GuidHobDataSize(old)},
                     {newData, static_cast<UINTN>(initLength) + zeroLength});
  }
  // Must run before the new block is named, or it would be retired along with the old ones.
  ForEachGuidHob(TokenDatabaseHobGuid, newList, [](EFI_HOB_GUID_TYPE* hob) { hob->Header.HobType = EFI_HOB_TYPE_UNUSED; });
  block->Name = TokenDatabaseHobGuid;

  (void)BootServices->FreePool(file);
  // The old list is wiped but not freed. Any pointer still held into it reads zeros from here on.
  ZeroMemory(oldList, oldSize);
  return EFI_SUCCESS;
}

EFI_IMAGE_ENTRY_POINT const BuiltInEntryTable[] = {&RefreshTokenDatabase, nullptr};
