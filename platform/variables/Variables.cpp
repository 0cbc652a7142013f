/*
 * Holds variables in memory as a linked list of records and serves the UEFI runtime calls that
 * read, enumerate, write and measure them. InstallVariableServices comes first: it empties the
 * list, fills the runtime table and announces the services. Reads and writes find a record by name
 * and GUID through the same search, and every write keeps StoreBytes in step with the list. Once
 * boot services have ended, reads show only variables with runtime access and writes are refused.
 */
#include "platform/variables/Variables.h"

#include "platform/common/RuntimeDriver.h"
#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "platform/common/WideText.h"
#include "support/List.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "support/Print.h"
#include "uefi/Guids.h"
#include "uefi/Variable.h"

namespace {

// Set when a record is linked and cleared when it is freed; CheckVariableInvariants tests it.
inline constexpr UINT32 kVariableSignature = StandInSignature('v', 'a', 'r', 's');

// Each record owns two further pool blocks, its name and its data, and Free releases all three.
struct VariableRecord {
  UINT32 Signature;
  ListEntry Link;  // on Variables, in creation order
  EFI_GUID Guid;
  // Never holds the append flag, which belongs to a single write request.
  UINT32 Attributes;
  CHAR16* Name;  // pool
  UINTN NameBytes;  // with the NUL
  UINT8* Data;   // pool
  UINTN DataSize;
};

// Changed at TPL_NOTIFY; emptied by StartVariableServices.
ListEntry Variables = {nullptr, nullptr};
// The sum of NameBytes and DataSize over the list. The records' own size is not charged to the
// store.
UINTN StoreBytes = 0;
// Anything but EFI_SUCCESS makes StandInSetVariable return it before the store is touched.
EFI_STATUS InjectedStatus = EFI_SUCCESS;
// Where records, names and data live: runtime data when a runtime driver
// keeps the store past ExitBootServices.
EFI_MEMORY_TYPE StorePool = EfiBootServicesData;

// Counts the NUL: a two-character name takes 6 bytes.
UINTN NameBytesOf(const CHAR16* name) { return (WideLength(name) + 1) * sizeof(CHAR16); }

// After ExitBootServices (a runtime driver's LibBootServices is NULL then)
// only variables with runtime access exist for the caller.
bool StoreAtRuntime() { return LibBootServices == nullptr; }
bool Visible(const VariableRecord* v) { return !StoreAtRuntime() || (v->Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }

// The first record from `link` on that the caller may see, or NULL.
VariableRecord* VisibleFrom(ListEntry* link) {
  // The list is circular, so reaching the head means that no records are left.
  for (; link != &Variables; link = link->Forward) {
    auto* v = LIST_RECORD(link, VariableRecord, Link);
    if (Visible(v)) return v;
  }
  return nullptr;
}

VariableRecord* Find(const CHAR16* name, const EFI_GUID& guid) {
  for (ListEntry* link : ListRange{&Variables}) {
    auto* v = LIST_RECORD(link, VariableRecord, Link);
    // The count includes the stored NUL, so a prefix is no match: a stored "Boot" is compared over
    // 5 characters and differs from "Boot0" at the fifth.
    if (GuidEqual(v->Guid, guid) && WideCompareN(v->Name, name, v->NameBytes / 2) == 0) return v;
  }
  return nullptr;
}

void Free(VariableRecord* v) {
  // The sizes are taken off the total while the record can still be read.
  StoreBytes -= v->NameBytes + v->DataSize;
  RemoveEntryList(&v->Link, true);
  v->Signature = 0;
  ZeroMemory(v->Data, v->DataSize);  // variables may hold secrets
  FreeLibPool(v->Data);
  FreeLibPool(v->Name);
  FreeLibPool(v);
}

}  // namespace

EFI_STATUS EFIAPI StandInGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  ScopedTpl guard;
  VariableRecord* v = Find(name, *guid);
  if (v == nullptr || !Visible(v)) return EFI_NOT_FOUND;
  // The size is tested before the data pointer, so a caller may pass size 0 and no buffer to learn
  // how much room it needs.
  if (*dataSize < v->DataSize) {
    *dataSize = v->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  CopyMemory(data, v->Data, v->DataSize);
  *dataSize = v->DataSize;
  if (attributes != nullptr) *attributes = v->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  ScopedTpl guard;
  ListEntry* next = Variables.Forward;
  // An empty name starts the walk at the oldest record; otherwise the walk continues after the
  // named one.
  if (name[0] != 0) {
    // The name must end within the caller's buffer before it is read whole.
    bool terminated = false;
    for (UINTN i = 0; i < *nameSize / sizeof(CHAR16); ++i) {
      if (name[i] == 0) {
        terminated = true;
        break;
      }
    }
    if (!terminated) return EFI_INVALID_PARAMETER;
    VariableRecord* current = Find(name, *guid);
    // The previous variable must still exist, so erasing it in the middle of a walk ends that walk
    // with an error.
    if (current == nullptr || !Visible(current)) return EFI_INVALID_PARAMETER;
    next = current->Link.Forward;
  }
  VariableRecord* v = VisibleFrom(next);
  if (v == nullptr) return EFI_NOT_FOUND;
  // Name and GUID are left alone here, so the caller can repeat the call with a larger buffer and
  // keep its place.
  if (*nameSize < v->NameBytes) {
    *nameSize = v->NameBytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMemory(name, v->Name, v->NameBytes);
  *nameSize = v->NameBytes;
  *guid = v->Guid;
  return EFI_SUCCESS;
}

// Checks the request, then erases, replaces, extends or creates one record. Everything that can
// fail comes before an existing record is changed, so a failed write leaves the old value in
// place.
EFI_STATUS EFIAPI StandInSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (InjectedStatus != EFI_SUCCESS) return InjectedStatus;
  // The store lives in pool, and there is no pool at runtime: this
  // platform's variables are written during boot only.
  if (StoreAtRuntime()) return EFI_UNSUPPORTED;
  constexpr UINT32 kKnown = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                            EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_APPEND_WRITE;
  if ((attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                     EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS)) != 0) {
    return EFI_UNSUPPORTED;  // no authenticated variables on this platform
  }
  if ((attributes & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  UINTN nameBytes = NameBytesOf(name);
  // A write without data or without any access attribute deletes the variable. Appending no data
  // is not a deletion and is handled below.
  bool erase = !append && (dataSize == 0 || (stored & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0);

  ScopedTpl guard;
  VariableRecord* v = Find(name, *guid);
  if (erase) {
    if (v == nullptr) return EFI_NOT_FOUND;
    Free(v);
    return EFI_SUCCESS;
  }
  // Attributes are fixed at creation; to change them, a caller must erase the variable and write
  // it anew.
  if (v != nullptr && v->Attributes != stored) return EFI_INVALID_PARAMETER;
  // Succeeds without creating a record, which keeps empty variables out of the list.
  if (append && dataSize == 0) return EFI_SUCCESS;
  UINTN newSize = (append && v != nullptr) ? v->DataSize + dataSize : dataSize;
  if (newSize < dataSize || nameBytes + newSize > kMaxVariableBytes) return EFI_INVALID_PARAMETER;
  UINTN oldBytes = v ? v->NameBytes + v->DataSize : 0;
  // The old record's bytes are given back before the new ones are charged. With 12 name bytes,
  // replacing 20 data bytes by 30 adds 12 + 30 - 32 = 10 to the total.
  if (StoreBytes - oldBytes + nameBytes + newSize > kVariableStoreBytes) return EFI_OUT_OF_RESOURCES;
  // A new block is used for appends too, since the old data must stay readable until it has been
  // copied.
  auto* newData = static_cast<UINT8*>(AllocatePoolOfType(StorePool, newSize));
  if (newData == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN keep = (append && v != nullptr) ? v->DataSize : 0;
  if (keep > 0) CopyMemory(newData, v->Data, keep);
  // Appending 4 bytes to 10 keeps the first 10 and puts the new ones at offset 10, for a size of
  // 14.
  CopyMemory(newData + keep, data, dataSize);
  if (v == nullptr) {
    v = static_cast<VariableRecord*>(AllocateZeroedPool(StorePool, sizeof(VariableRecord)));
    auto* copy = static_cast<CHAR16*>(AllocatePoolOfType(StorePool, nameBytes));
    if (copy != nullptr) CopyMemory(copy, name, nameBytes);
    // The record is neither linked nor counted yet, so running out of memory here leaves the list
    // and the total as they were.
    if (v == nullptr || copy == nullptr) {
      FreeLibPool(v);
      FreeLibPool(copy);
      FreeLibPool(newData);
      return EFI_OUT_OF_RESOURCES;
    }
    v->Signature = kVariableSignature;
    v->Guid = *guid;
    v->Attributes = stored;
    v->Name = copy;
    v->NameBytes = nameBytes;
    InsertTailList(&Variables, &v->Link);
    // Only the name is charged here; the data is charged below, for new and existing records
    // alike.
    StoreBytes += nameBytes;
  } else {
    // The name stays in use, so only the old data leaves the total.
    StoreBytes -= v->DataSize;
    ZeroMemory(v->Data, v->DataSize);
    FreeLibPool(v->Data);
  }
  v->Data = newData;
  v->DataSize = newSize;
  StoreBytes += newSize;
  return EFI_SUCCESS;
}

// The attributes are checked but do not alter the figures: all variables share one store.
EFI_STATUS EFIAPI StandInQueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                           UINT64* maximumVariableSize) {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (StoreAtRuntime() && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  *maximumStorage = kVariableStoreBytes;
  *remainingStorage = kVariableStoreBytes - StoreBytes;
  *maximumVariableSize = kMaxVariableBytes;
  return EFI_SUCCESS;
}

// Stays in force until it is set back to EFI_SUCCESS or the store is reset.
void InjectSetVariableStatus(EFI_STATUS status) { InjectedStatus = status; }

// One line buffer serves all records, so the sink must use or copy the text before it returns.
// Data bytes are not printed, only their count.
void DumpVariables(VariableDumpSink sink, VOID* context) {
  CHAR8 line[200];
  for (ListEntry* link : ListRange{&Variables}) {
    auto* v = LIST_RECORD(link, VariableRecord, Link);
    PrintToBuffer(line, sizeof line, 0, "%g %s: attributes 0x%x, %u bytes", &v->Guid, v->Name, v->Attributes,
                  static_cast<UINT32>(v->DataSize));
    sink(line, context);
  }
}

// Returns the text of the first broken rule, or null when all hold.
const CHAR8* CheckVariableInvariants() {
  UINTN bytes = 0;
  for (ListEntry* link : ListRange{&Variables}) {
    auto* v = LIST_RECORD(link, VariableRecord, Link);
    if (v->Signature != kVariableSignature) return "variable record with a bad signature";
    if (v->NameBytes != NameBytesOf(v->Name)) return "variable name length is stale";
    if (v->DataSize == 0) return "an empty variable is kept";
    // Comparing with later records only is enough, as each pair is then met once.
    for (ListEntry* other = link->Forward; other != &Variables; other = other->Forward) {
      auto* w = LIST_RECORD(other, VariableRecord, Link);
      if (GuidEqual(v->Guid, w->Guid) && WideCompareN(v->Name, w->Name, v->NameBytes / 2) == 0) {
        return "one variable stored twice";
      }
    }
    bytes += v->NameBytes + v->DataSize;
  }
  return bytes == StoreBytes ? nullptr : "store accounting differs from the records";
}

// Rewrites the pointers for the move to virtual addresses. Afterwards the list can be walked only
// once the new mapping is in effect.
void ConvertVariableStore(EFI_RUNTIME_SERVICES* rt) {
  // Walked on the old addresses: each record's links are read before
  // they are converted.
  for (ListEntry *link = Variables.Forward, *next = link->Forward; link != &Variables;
       link = next, next = link->Forward) {
    auto* v = LIST_RECORD(link, VariableRecord, Link);
    ConvertRuntimePointer(rt, &v->Link.Forward);
    ConvertRuntimePointer(rt, &v->Link.Back);
    ConvertRuntimePointer(rt, &v->Name);
    ConvertRuntimePointer(rt, &v->Data);
  }
  // The head is in the image: its links (to pool, or to itself when the
  // store is empty) were written at run time, so no relocation moves them.
  ConvertRuntimePointer(rt, &Variables.Forward);
  ConvertRuntimePointer(rt, &Variables.Back);
}

EFI_STATUS InstallVariableServices(EFI_MEMORY_TYPE pool) {
  // The list head must be valid before the functions that walk it become reachable through the
  // table.
  ResetVariableStore(pool);
  EFI_RUNTIME_SERVICES* rt = LibSystemTable->RuntimeServices;
  rt->GetVariable = StandInGetVariable;
  rt->GetNextVariableName = StandInGetNextVariableName;
  // KeepVariablesInHostFile may later replace this slot with a function that calls
  // StandInSetVariable and then saves the store.
  rt->SetVariable = StandInSetVariable;
  rt->QueryVariableInfo = StandInQueryVariableInfo;
  LibRuntimeServices = rt;
  // The checksum covers the table's slots, so it is refreshed after the last of them is set,
  // including those a caller such as StartVariableServices filled earlier.
  RefreshTableCrc(&rt->Hdr);
  EFI_HANDLE handle = nullptr;
  EFI_GUID variable = EFI_VARIABLE_ARCH_PROTOCOL_GUID;
  EFI_GUID write = EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID;
  // The null handle makes the firmware create a new one that carries both protocols; the last
  // nullptr ends the list.
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &variable, nullptr, &write, nullptr, nullptr);
}

// Needed before the first walk, because the head starts with null links and an empty list must
// point to itself. Earlier records are dropped from the list, not freed, and later allocations
// come from the given pool type.
void ResetVariableStore(EFI_MEMORY_TYPE pool) {
  StorePool = pool;
  InitializeList(&Variables);
  StoreBytes = 0;
  InjectedStatus = EFI_SUCCESS;
}
