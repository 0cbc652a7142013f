// The records of the protocol handler database and its globals. Every field
// here is guarded by ProtocolLock.
#pragma once

#include "foundation/events/Tpl.h"
#include "support/List.h"
#include "uefi/Base.h"

inline constexpr UINT64 kHandleSignature = SignatureOf32("hndl");
inline constexpr UINT64 kProtocolEntrySignature = SignatureOf32("prte");
inline constexpr UINT64 kInterfaceSignature = SignatureOf32("pifc");
inline constexpr UINT64 kNotifySignature = SignatureOf32("prtn");
inline constexpr UINT64 kOpenSignature = SignatureOf32("podl");

// An EFI_HANDLE is the address of this record. It lives exactly as long as
// InterfaceList is non-empty, except while Pins is non-zero.
struct HandleRecord {
  UINT64 Signature;         // kHandleSignature; 0 once freed
  ListEntry HandleLink;     // in Handles
  ListEntry InterfaceList;  // ProtocolInterfaceRecord::OnHandleLink, newest first
  UINTN LocateStamp;        // number of the last search that returned this handle
  UINT64 ChangeKey;         // HandleChangeCounter at creation or last removal/replacement
  // UninstallMultipleProtocolInterfaces calls in progress on this handle: an
  // emptied handle stays allocated until the last one ends, so that its
  // rollback can put interfaces back on the same handle.
  UINTN Pins;
  // In HandleChanges, which is in ChangeKey order: the handles changed
  // since a key are a tail of it, found without a walk of every handle.
  ListEntry ChangeLink;
  UINT64 CreationKey;  // ChangeKey at creation: orders handles as Handles does
};

// Every live handle, ascending ChangeKey (a handle moves to the tail when
// its key is bumped; see TouchHandle). Guarded by ProtocolLock.
extern ListEntry HandleChanges;

// Bumps a handle's ChangeKey and moves it to the tail of HandleChanges.
void TouchHandle(HandleRecord* handle);

// One per protocol GUID ever used; never freed.
struct ProtocolGuidRecord {
  UINT64 Signature;     // kProtocolEntrySignature
  ListEntry EntryLink;  // in ProtocolGuidRecords
  EFI_GUID ProtocolGuid;
  ListEntry InterfaceList;  // ProtocolInterfaceRecord::OnProtocolLink, installation order
  ListEntry NotifyList;     // ProtocolNotifyRecord::NotifyLink, registration order
};

// One per installed interface; on exactly one handle list and one protocol
// list.
struct ProtocolInterfaceRecord {
  UINT64 Signature;  // kInterfaceSignature; 0 once freed
  ListEntry OnHandleLink;
  HandleRecord* Handle;
  ListEntry OnProtocolLink;
  ProtocolGuidRecord* Entry;
  VOID* Interface;
  ListEntry OpenRecords;  // OpenProtocolRecord::OpenLink, order of first opening
  UINTN OpenRecordCount;  // always the length of OpenRecords
};

// One per RegisterProtocolNotify; the registration key is its address.
struct ProtocolNotifyRecord {
  UINT64 Signature;  // kNotifySignature; 0 once freed
  ProtocolGuidRecord* Entry;
  ListEntry NotifyLink;  // in Entry->NotifyList
  EFI_EVENT Event;
  // Last OnProtocolLink of Entry->InterfaceList handed out, or the list head.
  ListEntry* Cursor;
};

// One per distinct (agent, controller, attributes) use of an interface.
struct OpenProtocolRecord {
  UINT64 Signature;  // kOpenSignature; 0 once freed
  ListEntry OpenLink;
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;  // identical opens folded into this record, from 1
};

// Typed accessors from a list link to its record.
inline HandleRecord* HandleOfLink(ListEntry* link) {
  return LIST_RECORD(link, HandleRecord, HandleLink);
}
inline ProtocolGuidRecord* EntryOfLink(ListEntry* link) {
  return LIST_RECORD(link, ProtocolGuidRecord, EntryLink);
}
inline ProtocolInterfaceRecord* InterfaceOnHandle(ListEntry* link) {
  return LIST_RECORD(link, ProtocolInterfaceRecord, OnHandleLink);
}
inline ProtocolInterfaceRecord* InterfaceOnProtocol(ListEntry* link) {
  return LIST_RECORD(link, ProtocolInterfaceRecord, OnProtocolLink);
}
inline ProtocolNotifyRecord* NotifyOfLink(ListEntry* link) {
  return LIST_RECORD(link, ProtocolNotifyRecord, NotifyLink);
}
inline OpenProtocolRecord* OpenOfLink(ListEntry* link) {
  return LIST_RECORD(link, OpenProtocolRecord, OpenLink);
}

// Number of records on a list.
inline UINTN ListLength(ListEntry* head) {
  UINTN length = 0;
  for (ListEntry* link : ListRange{head}) {
    (void)link;
    ++length;
  }
  return length;
}

// Visits every open record of every interface on the handle, interfaces in
// InterfaceList order and records in OpenRecords order.
template <typename Visit>
void ForEachOpenOnHandle(HandleRecord* handle, Visit&& visit) {
  for (ListEntry* link : ListRange{&handle->InterfaceList}) {
    for (ListEntry* openLink : ListRange{&InterfaceOnHandle(link)->OpenRecords}) visit(OpenOfLink(openLink));
  }
}

// The first open record of the interface whose Attributes contain
// `attribute`, or NULL.
inline OpenProtocolRecord* FirstOpenWith(ProtocolInterfaceRecord* record, UINT32 attribute) {
  for (ListEntry* link : ListRange{&record->OpenRecords}) {
    if ((OpenOfLink(link)->Attributes & attribute) != 0) return OpenOfLink(link);
  }
  return nullptr;
}

// --- Globals (all guarded by ProtocolLock) ------------------------------------
extern ListEntry Handles;              // every live HandleRecord, creation order
extern ListEntry ProtocolGuidRecords;  // every ProtocolGuidRecord, creation order
extern UINT64 HandleChangeCounter;     // bumped on creation, removal and replacement
extern UINTN LocateStampCounter;       // one per LocateHandle/LocateProtocol search
extern TplLock ProtocolLock;           // TPL_NOTIFY

// Every ProtocolGuidRecord by GUID, so a lookup costs the same with 20 or
// 2000 protocol GUIDs in use: an open-addressing table of GuidIndexMask + 1
// slots, at most half full. NULL while none could be allocated; lookups
// then walk ProtocolGuidRecords. Guarded by ProtocolLock.
extern ProtocolGuidRecord** GuidIndex;
extern UINTN GuidIndexMask;
extern UINTN GuidIndexCount;

// --- Record memory: EfiBootServicesData pool -----------------------------------
VOID* AllocateHandlePool(UINTN size);
VOID* AllocateZeroHandlePool(UINTN size);
void FreeHandlePool(VOID* buffer);
