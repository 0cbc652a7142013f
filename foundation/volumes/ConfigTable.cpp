/*
 * Maintains the system table's array of GUID-named configuration tables. An install call searches
 * the array for the GUID, then replaces, removes or appends an entry, and on success signals the
 * event group of the same GUID. The array is runtime pool that grows on demand; its size is kept
 * outside the system table, so array pointer, entry count and capacity have to change together.
 * Adding and removing also refresh the header CRC, which covers the count and the pointer.
 */
#include "foundation/volumes/ConfigTable.h"

#include "foundation/events/Event.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"

// In bytes, not entries; 0 means that no array has been allocated.
UINT64 ConfigTableCapacity = 0;

namespace {

constexpr UINTN kEntrySize = sizeof(EFI_CONFIGURATION_TABLE);

// The header CRC over HeaderSize bytes with the field taken as 0. While
// CalculateCrc32 is still the not-available placeholder the field stays 0.
void RecomputeHeaderCrc(EFI_SYSTEM_TABLE* table) {
  table->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  // The result goes through a local, so a failing service leaves the field at 0 rather than
  // half-made.
  if (!EFI_ERROR(BootServices->CalculateCrc32(table, table->Hdr.HeaderSize, &crc))) table->Hdr.CRC32 = crc;
}

// Index of the entry for `guid`, or the entry count when there is none.
UINTN FindEntry(const EFI_SYSTEM_TABLE* table, const EFI_GUID& guid) {
  UINTN index = 0;
  // The bound is tested first, so an empty table with a null array is never dereferenced.
  while (index < table->NumberOfTableEntries && !GuidEqual(table->ConfigurationTable[index].VendorGuid, guid)) {
    ++index;
  }
  return index;
}

// A larger array holding the used entries; nothing changes on failure.
EFI_STATUS GrowArray(EFI_SYSTEM_TABLE* table) {
  VOID* bigger = nullptr;
  EFI_STATUS status =
      BootServices->AllocatePool(EfiRuntimeServicesData, ConfigTableCapacity + kConfigTableGrowth, &bigger);
  if (EFI_ERROR(status) || bigger == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_CONFIGURATION_TABLE* old = table->ConfigurationTable;
  // Order matters: the entries are copied and the table is switched to the new array before the
  // old one is freed, so the table never points at freed pool.
  if (old != nullptr) CopyMemory(bigger, old, table->NumberOfTableEntries * kEntrySize);
  table->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE*>(bigger);
  if (old != nullptr) (void)BootServices->FreePool(old);
  ConfigTableCapacity += kConfigTableGrowth;
  return EFI_SUCCESS;
}

// Closes the gap and keeps the order of the rest; the array does not shrink.
EFI_STATUS RemoveEntry(EFI_SYSTEM_TABLE* table, UINTN index) {
  --table->NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* entries = table->ConfigurationTable;
  // The count is already reduced, so count minus index is the number of entries behind the removed
  // one. With 5 entries and index 1, the count is 4 and 3 entries move down; removing the last one
  // moves 0 bytes. Source and destination overlap when several entries move.
  CopyMemory(&entries[index], &entries[index + 1], (table->NumberOfTableEntries - index) * kEntrySize);
  RecomputeHeaderCrc(table);
  return EFI_SUCCESS;
}

EFI_STATUS AppendEntry(EFI_SYSTEM_TABLE* table, const EFI_GUID& guid, VOID* vendorTable) {
  // Compares bytes needed with bytes held: a full array of n entries needs n + 1 and grows first.
  // If growing fails, the table is unchanged.
  if ((table->NumberOfTableEntries + 1) * kEntrySize > ConfigTableCapacity) {
    EFI_STATUS status = GrowArray(table);
    if (EFI_ERROR(status)) return status;
  }
  table->ConfigurationTable[table->NumberOfTableEntries] = {guid, vendorTable};
  ++table->NumberOfTableEntries;
  RecomputeHeaderCrc(table);
  return EFI_SUCCESS;
}

}  // namespace

EFI_SYSTEM_TABLE* ConfigTableSystemTable() {
  return SystemTableCopy != nullptr ? SystemTableCopy : &SystemTableTemplate;
}

// A null vendorTable asks for removal, so a null pointer is never stored as an entry. Failures
// return before the signal, and waiting drivers are not woken for a change that did not happen.
EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* guid, VOID* vendorTable) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID name = *guid;  // the caller's GUID may live in the table being changed
  EFI_SYSTEM_TABLE* table = ConfigTableSystemTable();
  UINTN index = FindEntry(table, name);
  bool found = index < table->NumberOfTableEntries;

  EFI_STATUS status = EFI_SUCCESS;
  if (found && vendorTable != nullptr) {
    // A replacement leaves the header untouched, so its CRC stays right.
    table->ConfigurationTable[index].VendorTable = vendorTable;
  } else if (found) {
    status = RemoveEntry(table, index);
  } else if (vendorTable == nullptr) {
    return EFI_NOT_FOUND;
  } else {
    status = AppendEntry(table, name, vendorTable);
  }
  if (EFI_ERROR(status)) return status;

  // Drivers waiting for this table hear of every add, replace and remove.
  SignalGroup(name);
  return EFI_SUCCESS;
}

// Only the capacity is cleared; the caller must also reset the table's array pointer and count, as
// ResetStartupGlobals does.
void ResetConfigTables() { ConfigTableCapacity = 0; }

void DumpConfigTables() {
  const EFI_SYSTEM_TABLE* table = ConfigTableSystemTable();
  DebugPrint(DEBUG_INFO, "configuration tables: %lu of %lu entries at %p\n", table->NumberOfTableEntries,
             ConfigTableCapacity / kEntrySize, table->ConfigurationTable);
  for (UINTN i = 0; i < table->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = table->ConfigurationTable[i];
    const EFI_GUID& g = entry.VendorGuid;
    DebugPrint(DEBUG_INFO, "  %2lu %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x -> %p\n", i, g.Data1, g.Data2,
               g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
               g.Data4[7], entry.VendorTable);
  }
}

// Returns the text of the first broken rule, or nullptr when all hold. It changes nothing.
const char* CheckConfigTableInvariants() {
  const EFI_SYSTEM_TABLE* table = ConfigTableSystemTable();
  if (ConfigTableCapacity % kConfigTableGrowth != 0) return "capacity is not a multiple of the growth step";
  // Both must be unset or both set; a capacity without an array, or the reverse, is an error.
  if ((ConfigTableCapacity == 0) != (table->ConfigurationTable == nullptr)) {
    return "array pointer and capacity disagree";
  }
  if (table->NumberOfTableEntries * kEntrySize > ConfigTableCapacity) return "more entries than the array holds";
  for (UINTN i = 0; i < table->NumberOfTableEntries; ++i) {
    if (table->ConfigurationTable[i].VendorTable == nullptr) return "an entry without a table";
    // Starting at i + 1 compares each pair once. Uniqueness matters because FindEntry stops at the
    // first match and would hide a second entry.
    for (UINTN j = i + 1; j < table->NumberOfTableEntries; ++j) {
      if (GuidEqual(table->ConfigurationTable[i].VendorGuid, table->ConfigurationTable[j].VendorGuid)) {
        return "a GUID appears twice";
      }
    }
  }
  return nullptr;
}
