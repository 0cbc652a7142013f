// GroupIndex: the signal-type members of each event group in a list of
// their own, so that signalling a group touches only its members instead of
// every event on GroupList.
//
// Each member list holds exactly the events of GroupList that carry the
// group, in GroupList's order (newest first): an event joins both lists at
// their heads when it is created and leaves both when it is closed, all
// under EventLock. A group gets its slot when its first member joins and
// keeps it for the boot. When every slot is taken, events of groups without
// a slot stay on GroupList only and SignalGroup walks GroupList for them.
#include "foundation/events/Event.h"

// All guarded by EventLock.
GroupIndexSlot GroupIndexSlots[kGroupIndexSlots] = {};
bool GroupIndexOverflowed = false;

namespace {

// The answer of the last lookup: the same group is signalled again and
// again (the memory-map-change group on every map change). Forgotten when
// a group gets a slot; slots never move.
struct LastLookup {
  bool Valid;
  EFI_GUID Group;
  GroupIndexSlot* Slot;  // NULL: the group has no slot
};
LastLookup Last = {};

UINTN FirstProbe(const EFI_GUID& group) {
  return static_cast<UINTN>(GuidHash(group)) & (kGroupIndexSlots - 1);
}

// The slot of `group`, or the empty slot where it would go (NULL when the
// group has none and every slot is taken).
GroupIndexSlot* Probe(const EFI_GUID& group) {
  UINTN at = FirstProbe(group);
  for (UINTN step = 0; step < kGroupIndexSlots; ++step, at = (at + 1) & (kGroupIndexSlots - 1)) {
    GroupIndexSlot& slot = GroupIndexSlots[at];
    if (!slot.InUse || GuidEqual(slot.Group, group)) return &slot;
  }
  return nullptr;
}

}  // namespace

static_assert((kGroupIndexSlots & (kGroupIndexSlots - 1)) == 0, "slot count is a power of two");

void ResetGroupIndex() {
  for (GroupIndexSlot& slot : GroupIndexSlots) {
    slot.InUse = false;
    slot.Group = EFI_GUID{};
    InitializeList(&slot.Members);
  }
  GroupIndexOverflowed = false;
  Last.Valid = false;
}

void GroupIndexJoin(EventRecord& event) {
  GroupIndexSlot* slot = Probe(event.EventGroup);
  if (slot == nullptr) {
    GroupIndexOverflowed = true;
    return;
  }
  if (!slot->InUse) {
    Last.Valid = false;
    slot->InUse = true;
    slot->Group = event.EventGroup;
    InitializeList(&slot->Members);
  }
  InsertHeadList(&slot->Members, &event.MemberLink);
}

void GroupIndexLeave(EventRecord& event) {
  if (IsLinked(&event.MemberLink)) RemoveEntryList(&event.MemberLink, /*clear=*/true);
}

ListEntry* GroupIndexMembers(const EFI_GUID& group) {
  if (!Last.Valid || !GuidEqual(Last.Group, group)) {
    GroupIndexSlot* slot = Probe(group);
    Last = LastLookup{true, group, slot != nullptr && slot->InUse ? slot : nullptr};
  }
  return Last.Slot != nullptr ? &Last.Slot->Members : nullptr;
}
