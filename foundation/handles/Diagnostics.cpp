// Dump and consistency check of the protocol handler database, for
// debugging and for the randomized tests.
#include "foundation/handles/Handles.h"
#include "support/Debug.h"
#include "support/GuidNames.h"

namespace {

// No list in a sound database is longer than this; a longer walk means a
// corrupted link.
constexpr UINTN kWalkLimit = 1u << 22;

// Walks forward and checks that each successor points back to the link it was reached from. An
// empty list passes at once, because its head is its own successor. The other checks run this
// before they iterate over a list, since a plain walk over a broken link might never return to the
// head.
bool LinksAreSound(ListEntry* head) {
  UINTN steps = 0;
  for (ListEntry* link = head;; link = link->Forward) {
    if (link->Forward == nullptr || link->Forward->Back != link) return false;
    if (link->Forward == head) return true;
    // Counts links passed, so the walk ends even if the head is never reached again.
    if (++steps > kWalkLimit) return false;
  }
}

// Compares addresses and never reads through wanted, so a stale pointer can be passed. The head
// itself is not an entry, so callers that accept it test for it separately.
bool OnList(ListEntry* head, ListEntry* wanted) {
  for (ListEntry* link : ListRange{head}) {
    if (link == wanted) return true;
  }
  return false;
}

// Matches whole values, not bits. BY_DRIVER with EXCLUSIVE is the one accepted combination;
// GET_PROTOCOL with TEST_PROTOCOL, for example, is refused, and so is 0.
bool IsAcceptedAttribute(UINT32 attributes) {
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return true;
    default:
      return false;
  }
}

// Returns NULL when the interface's open records are sound, otherwise a constant string that the
// caller passes up unchanged and nobody frees.
const char* CheckInterfaceOpens(ProtocolInterfaceRecord* record) {
  if (!LinksAreSound(&record->OpenRecords)) return "an interface's open-record list has a broken link";
  UINTN opens = 0;
  for (ListEntry* link : ListRange{&record->OpenRecords}) {
    OpenProtocolRecord* open = OpenOfLink(link);
    if (open->Signature != kOpenSignature) return "an open record has a wrong signature";
    if (!IsAcceptedAttribute(open->Attributes)) return "an open record carries an attribute value that is not accepted";
    // Identical opens share one record whose count starts at 1, so a record with 0 should already
    // have left the list.
    if (open->OpenCount == 0) return "an open record has an open count of 0";
    ++opens;
  }
  if (opens != record->OpenRecordCount) return "an interface's OpenRecordCount differs from its open-record list";
  return nullptr;
}

// HandleChanges holds every live handle once, in ChangeKey order, and
// creation keys follow the order of Handles.
const char* CheckHandleChanges() {
  // HandleChanges holds every live handle once, in ChangeKey order.
  if (!LinksAreSound(&HandleChanges)) return "the handle change list has a broken link";
  // Runs after CheckHandles, which has already proved the links and signatures of Handles, so the
  // second loop below does not repeat those tests.
  UINTN changes = 0;
  UINT64 previousKey = 0;
  for (ListEntry* link : ListRange{&HandleChanges}) {
    HandleRecord* handle = LIST_RECORD(link, HandleRecord, ChangeLink);
    if (handle->Signature != kHandleSignature) return "the handle change list holds a dead handle";
    // Strictly ascending keys also rule out a handle listed twice. Starting from 0 refuses a key
    // of 0, since TouchHandle increments the counter before it assigns and so hands out 1 first.
    if (handle->ChangeKey <= previousKey) return "the handle change list is not in ChangeKey order";
    previousKey = handle->ChangeKey;
    ++changes;
  }
  UINTN handles = 0;
  UINT64 previousCreation = 0;
  for (ListEntry* link : ListRange{&Handles}) {
    HandleRecord* handle = HandleOfLink(link);
    // A creation key is the first ChangeKey the handle had, and later touches only raise
    // ChangeKey. A handle created at 5 and touched at 9 has keys 5 and 9; the reverse would be a
    // fault.
    if (handle->CreationKey <= previousCreation || handle->CreationKey > handle->ChangeKey) {
      return "a handle's creation key is out of order";
    }
    previousCreation = handle->CreationKey;
    ++handles;
  }
  if (handles != changes) return "the handle change list differs from the handle list";
  return nullptr;
}

// Walks the database from the handle side and adds each interface to interfaceCount, which the
// caller must set to 0 first. CheckProtocolEntries counts the same records from the protocol side.
const char* CheckHandles(UINTN* interfaceCount) {
  if (!LinksAreSound(&Handles)) return "the handle list has a broken link";
  UINT64 highestKey = 0;
  for (ListEntry* link : ListRange{&Handles}) {
    HandleRecord* handle = HandleOfLink(link);
    if (handle->Signature != kHandleSignature) return "a handle on the handle list has a wrong signature";
    if (!LinksAreSound(&handle->InterfaceList)) return "a handle's interface list has a broken link";
    // Pins excuses an empty handle: while an UninstallMultipleProtocolInterfaces call is running,
    // its rollback may still need the same handle.
    if (IsListEmpty(&handle->InterfaceList) && handle->Pins == 0) return "a handle without interfaces is still alive";
    if (handle->ChangeKey > HandleChangeCounter) return "a handle's ChangeKey is above HandleChangeCounter";
    if (handle->ChangeKey > highestKey) highestKey = handle->ChangeKey;
    for (ListEntry* own : ListRange{&handle->InterfaceList}) {
      ProtocolInterfaceRecord* record = InterfaceOnHandle(own);
      if (record->Signature != kInterfaceSignature) return "an interface record has a wrong signature";
      if (record->Handle != handle) return "an interface record names another handle than the one it is on";
      if (record->Entry == nullptr || record->Entry->Signature != kProtocolEntrySignature) {
        return "an interface record names no protocol entry";
      }
      // Looks only at records before this one, whose signatures the outer loop has already
      // checked. Each pair is therefore compared once, and comparing Entry pointers is enough
      // because a GUID has a single entry.
      for (ListEntry* earlier = handle->InterfaceList.Forward; earlier != own; earlier = earlier->Forward) {
        if (InterfaceOnHandle(earlier)->Entry == record->Entry) return "a handle carries one GUID twice";
      }
      // The record's own Entry pointer is not proof of membership, so the protocol's list is
      // searched for the link itself.
      if (!OnList(&record->Entry->InterfaceList, &record->OnProtocolLink)) {
        return "an interface record is missing from its protocol's list";
      }
      if (const char* fault = CheckInterfaceOpens(record)) return fault;
      ++*interfaceCount;
    }
  }
  return nullptr;
}

// Every record is found through the index, and the index holds nothing
// else; at most half full.
const char* CheckGuidIndex() {
  // Without a table, lookups walk the list, so there is nothing to compare. The caller has already
  // checked the links of ProtocolGuidRecords.
  if (GuidIndex == nullptr) return nullptr;
  UINTN records = 0;
  for (ListEntry* link : ListRange{&ProtocolGuidRecords}) {
    ProtocolGuidRecord* entry = EntryOfLink(link);
    ++records;
    // Passing false keeps the lookup from creating an entry, so the check does not alter the
    // database. A second entry with the same GUID also fails here, because the lookup returns just
    // one of them.
    if (LookupGuidRecord(entry->ProtocolGuid, false) != entry) return "a protocol entry is missing from the GUID index";
  }
  UINTN indexed = 0;
  // Counts occupied slots directly instead of relying on GuidIndexCount, which is then compared as
  // well. Together with the lookups above, equal counts leave no room for a stray or repeated
  // slot.
  for (UINTN slot = 0; slot <= GuidIndexMask; ++slot) indexed += GuidIndex[slot] != nullptr ? 1 : 0;
  if (indexed != records || GuidIndexCount != records) return "the GUID index holds other than the protocol entries";
  // With 64 slots, 32 records pass and 33 fail. The empty slots are what end the probing for a
  // GUID that is absent.
  if (2 * records > GuidIndexMask + 1) return "the GUID index is more than half full";
  return nullptr;
}

// Walks the database from the protocol side. It relies on CheckHandles having run, because it
// searches Handles without checking that list's links again.
const char* CheckProtocolEntries(UINTN* interfaceCount) {
  if (!LinksAreSound(&ProtocolGuidRecords)) return "the protocol entry list has a broken link";
  if (const char* fault = CheckGuidIndex()) return fault;
  for (ListEntry* link : ListRange{&ProtocolGuidRecords}) {
    ProtocolGuidRecord* entry = EntryOfLink(link);
    if (entry->Signature != kProtocolEntrySignature) return "a protocol entry has a wrong signature";
    // Compares each entry with the earlier ones only. This is the test that finds duplicates when
    // there is no index.
    for (ListEntry* other = ProtocolGuidRecords.Forward; other != link; other = other->Forward) {
      if (GuidEqual(EntryOfLink(other)->ProtocolGuid, entry->ProtocolGuid)) return "two protocol entries share a GUID";
    }
    if (!LinksAreSound(&entry->InterfaceList)) return "a protocol's interface list has a broken link";
    for (ListEntry* own : ListRange{&entry->InterfaceList}) {
      ProtocolInterfaceRecord* record = InterfaceOnProtocol(own);
      if (record->Signature != kInterfaceSignature) return "an interface on a protocol list has a wrong signature";
      if (record->Entry != entry) return "an interface record sits on another protocol's list";
      // Takes the address of HandleLink without reading the handle, so a record that names a freed
      // handle is reported and not followed.
      if (!OnList(&Handles, &record->Handle->HandleLink)) return "an interface record's handle is not a live handle";
      ++*interfaceCount;
    }
    if (!LinksAreSound(&entry->NotifyList)) return "a protocol's notify list has a broken link";
    for (ListEntry* own : ListRange{&entry->NotifyList}) {
      ProtocolNotifyRecord* notify = NotifyOfLink(own);
      if (notify->Signature != kNotifySignature) return "a notify registration has a wrong signature";
      if (notify->Entry != entry) return "a notify registration sits on another protocol's list";
      // The cursor is the last interface handed out, or the list head when there is none before
      // the next one. UnlinkFromProtocol moves it back when its interface goes, so it must never
      // point at a removed link.
      if (notify->Cursor != &entry->InterfaceList && !OnList(&entry->InterfaceList, notify->Cursor)) {
        return "a notify registration's cursor is not on its protocol's interface list";
      }
    }
  }
  return nullptr;
}

void DumpGuid(const EFI_GUID& guid) {
  // The text form of a GUID is 36 characters plus the terminator.
  char text[37];
  FormatGuid(guid, text);
  const char* name = GuidName(guid);
  DebugPrint(DEBUG_INFO, "%a%a%a", text, name != nullptr ? " " : "", name != nullptr ? name : "");
}

}  // namespace

// Holds ProtocolLock throughout so that all passes see the same state. The handle pass must come
// first, because the two after it walk Handles as a list already proved sound.
const char* CheckHandleDatabase() {
  TplGuard guard(ProtocolLock);
  UINTN onHandles = 0;
  UINTN onProtocols = 0;
  if (const char* fault = CheckHandles(&onHandles)) return fault;
  if (const char* fault = CheckHandleChanges()) return fault;
  if (const char* fault = CheckProtocolEntries(&onProtocols)) return fault;
  // Every record found from a handle is on its protocol's list and every
  // record on a protocol list names a live handle; equal counts make each
  // record sit on exactly one of each.
  if (onHandles != onProtocols) return "handle lists and protocol lists hold different numbers of interfaces";
  return nullptr;
}

// Prints handles in creation order with their interfaces and opens, then the protocols that have
// notify registrations. The lock is held for the whole dump, so the output is one consistent
// snapshot.
void DumpHandleDatabase() {
  TplGuard guard(ProtocolLock);
  DebugPrint(DEBUG_INFO, "handle database: change counter %lu, locate stamp %lu\n", HandleChangeCounter,
             static_cast<UINT64>(LocateStampCounter));
  for (ListEntry* link : ListRange{&Handles}) {
    HandleRecord* handle = HandleOfLink(link);
    DebugPrint(DEBUG_INFO, "  handle %p change key %lu\n", handle, handle->ChangeKey);
    for (ListEntry* own : ListRange{&handle->InterfaceList}) {
      ProtocolInterfaceRecord* record = InterfaceOnHandle(own);
      DebugPrint(DEBUG_INFO, "    ");
      DumpGuid(record->Entry->ProtocolGuid);
      // UINTN varies in width with the platform, so counts are widened to match the 64-bit format.
      DebugPrint(DEBUG_INFO, " interface %p, %lu open records\n", record->Interface,
                 static_cast<UINT64>(record->OpenRecordCount));
      for (ListEntry* openLink : ListRange{&record->OpenRecords}) {
        OpenProtocolRecord* open = OpenOfLink(openLink);
        DebugPrint(DEBUG_INFO, "      agent %p controller %p attributes 0x%x count %u\n", open->AgentHandle,
                   open->ControllerHandle, open->Attributes, open->OpenCount);
      }
    }
  }
  for (ListEntry* link : ListRange{&ProtocolGuidRecords}) {
    ProtocolGuidRecord* entry = EntryOfLink(link);
    UINTN registrations = ListLength(&entry->NotifyList);
    // Protocol entries are never freed, so many may have no registrations; those are left out.
    if (registrations == 0) continue;
    DebugPrint(DEBUG_INFO, "  ");
    DumpGuid(entry->ProtocolGuid);
    DebugPrint(DEBUG_INFO, ": %lu notify registrations\n", static_cast<UINT64>(registrations));
  }
}
