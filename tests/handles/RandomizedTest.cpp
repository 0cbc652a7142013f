// Random install, reinstall, open, close and uninstall sequences on many
// handles, checked after every step against a model and against the
// database's own invariant check.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "HandleTestSupport.h"

namespace {

// 24 slots times 6 GUIDs make 144 pairs, so 2000 steps touch each pair about 14 times on average,
// enough for installs, opens and removals to meet on the same one.
constexpr int kSlots = 24;
constexpr int kGuids = 6;
constexpr int kSteps = 2000;
// A fixed start value makes each run repeat the same sequence, so a failing step can be reached
// again.
constexpr UINT32 kStartValue = 20261223;

EFI_GUID RandomGuids[kGuids] = {MakeTestGuid(0x60), MakeTestGuid(0x61), MakeTestGuid(0x62),
                                MakeTestGuid(0x63), MakeTestGuid(0x64), MakeTestGuid(0x65)};
// Only the addresses serve, as distinct interface pointers. One is used up per step, and 4096
// exceeds the 2000 steps, so no pointer comes round twice.
int InterfacePool[4096];

// What the database should hold: per slot, the live handle and its
// interfaces; per (slot, GUID), the open records as (agent, attributes) ->
// count.
struct Model {
  struct Slot {
    // Null exactly when Interfaces is empty, because a handle lives only as long as it has an
    // interface. Both maps below are keyed by the index into RandomGuids.
    EFI_HANDLE Handle = nullptr;
    std::map<int, VOID*> Interfaces;
    std::map<int, std::map<std::pair<EFI_HANDLE, UINT32>, UINT32>> Opens;
  };
  Slot Slots[kSlots];
};

using RandomizedTest = HandleTest;

// Returns an empty string on a match, otherwise the first difference found. fixedHandles is the
// number of handles that exist outside the slots.
std::string Compare(const Model& model, size_t fixedHandles) {
  size_t live = 0;
  for (int s = 0; s < kSlots; ++s) {
    const Model::Slot& slot = model.Slots[s];
    if (slot.Handle == nullptr) continue;
    ++live;
    if (CheckHandle(slot.Handle) != EFI_SUCCESS) return "slot " + std::to_string(s) + ": handle not live";
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    if (ProtocolsPerHandle(slot.Handle, &guids, &count) != EFI_SUCCESS) return "ProtocolsPerHandle failed";
    std::set<int> present;
    for (UINTN i = 0; i < count; ++i) {
      for (int g = 0; g < kGuids; ++g) {
        if (GuidEqual(*guids[i], RandomGuids[g])) present.insert(g);
      }
    }
    (void)FreePool(guids);
    std::set<int> expected;
    for (const auto& [g, interface] : slot.Interfaces) expected.insert(g);
    // The count is compared as well because a set hides repeats and unknown GUIDs: for expected
    // {0, 3}, a listing of 0, 3, 3 gives an equal set but a count of 3 instead of 2.
    if (present != expected || count != expected.size()) return "slot " + std::to_string(s) + ": GUID set differs";
    for (const auto& [g, interface] : slot.Interfaces) {
      // The record is looked up and read under the lock, and only the pointer is carried out.
      // Comparing after the release means that the early return cannot leave the lock held.
      LockAcquire(ProtocolLock);
      ProtocolInterfaceRecord* record = FirstInterfaceRecord(slot.Handle, RandomGuids[g]);
      VOID* actual = record != nullptr ? record->Interface : nullptr;
      LockRelease(ProtocolLock);
      if (actual != interface) return "slot " + std::to_string(s) + ": interface pointer differs";
      std::map<std::pair<EFI_HANDLE, UINT32>, UINT32> opens;
      for (const auto& entry : Opens(slot.Handle, RandomGuids[g])) {
        if (entry.ControllerHandle != nullptr) return "unexpected controller in an open record";
        // Repeated opens by one agent with one attribute must share a record and raise its count,
        // so a key that is already in the map is an error. Three equal opens mean one record with
        // count 3.
        if (!opens.emplace(std::make_pair(entry.AgentHandle, entry.Attributes), entry.OpenCount).second) {
          return "two open records for one agent and attribute";
        }
      }
      // No entry for a GUID means no opens. An entry whose inner map was emptied by a close
      // compares equal to that, so the model need not remove it.
      auto it = slot.Opens.find(g);
      const auto empty = std::map<std::pair<EFI_HANDLE, UINT32>, UINT32>{};
      if (opens != (it == slot.Opens.end() ? empty : it->second)) {
        return "slot " + std::to_string(s) + " GUID " + std::to_string(g) + ": open records differ";
      }
    }
  }
  // Catches handles that leaked or vanished without belonging to any slot.
  if (AllHandleList().size() != fixedHandles + live) return "handle count differs";
  return "";
}

TEST_F(RandomizedTest, EveryStepKeepsTheDatabaseAndTheModelInStep) {
  SCOPED_TRACE("RNG start value " + std::to_string(kStartValue));
  std::mt19937 rng(kStartValue);
  // Gives 0 to n - 1, so n must not be 0. The plain remainder yields the same picks with every
  // standard library, which std::uniform_int_distribution does not promise.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<UINT32>(n)); };
  EFI_HANDLE agents[] = {NewHandle(kGuidB, Iface(1)), NewHandle(kGuidB, Iface(2)), FoundationImageHandle};
  const UINT32 kAttributes[] = {EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL,
                                EFI_OPEN_PROTOCOL_TEST_PROTOCOL};
  // Must follow the creation of the agents, which live outside the slots and have to be part of
  // this number.
  const size_t fixedHandles = AllHandleList().size();
  Model model;
  int nextInterface = 0;
  std::vector<EFI_HANDLE> dead;

  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    Model::Slot& slot = model.Slots[pick(kSlots)];
    int g = pick(kGuids);
    EFI_GUID* guid = &RandomGuids[g];
    bool present = slot.Interfaces.count(g) != 0;
    VOID* fresh = &InterfacePool[nextInterface++ % 4096];
    switch (pick(6)) {
      case 0: {  // install
        // A copy, since the call writes a new handle into it when the slot is empty. The slot
        // takes it over only after success.
        EFI_HANDLE handle = slot.Handle;
        EFI_STATUS status = InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, fresh);
        if (present) {
          ASSERT_EQ(status, EFI_INVALID_PARAMETER);
          // A refused duplicate still leaves a mark: the existing interface counts one more open
          // by FoundationImageHandle. Case 3 can produce the same key, and both then add to one
          // count.
          ++slot.Opens[g][{FoundationImageHandle, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL}];
        } else {
          ASSERT_EQ(status, EFI_SUCCESS);
          // The pool may hand out the memory of an earlier handle again. Its address is valid from
          // here on and must leave the list of dead ones.
          if (slot.Handle == nullptr) std::erase(dead, handle);
          slot.Handle = handle;
          slot.Interfaces[g] = fresh;
        }
        break;
      }
      case 1: {  // uninstall
        if (slot.Handle == nullptr) break;
        // For an absent GUID any pointer will do, and the call must report EFI_NOT_FOUND without
        // changing the slot.
        VOID* interface = present ? slot.Interfaces[g] : fresh;
        EFI_STATUS status = UninstallProtocolInterface(slot.Handle, guid, interface);
        if (!present) {
          ASSERT_EQ(status, EFI_NOT_FOUND);
          break;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        slot.Interfaces.erase(g);
        // None of the attributes used in this test blocks a removal, so the open records disappear
        // together with the interface.
        slot.Opens.erase(g);
        if (slot.Interfaces.empty()) {
          dead.push_back(slot.Handle);
          slot.Handle = nullptr;
        }
        break;
      }
      case 2: {  // reinstall
        if (slot.Handle == nullptr) break;
        VOID* old = present ? slot.Interfaces[g] : fresh;
        EFI_STATUS status = ReinstallProtocolInterface(slot.Handle, guid, old, fresh);
        if (!present) {
          ASSERT_EQ(status, EFI_NOT_FOUND);
          break;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        slot.Interfaces[g] = fresh;
        slot.Opens.erase(g);  // non-driver users are let go on replacement
        break;
      }
      case 3: {  // open
        if (slot.Handle == nullptr) break;
        EFI_HANDLE agent = agents[pick(3)];
        UINT32 attributes = kAttributes[pick(3)];
        VOID* out = nullptr;
        EFI_STATUS status = OpenProtocol(slot.Handle, guid, &out, agent, nullptr, attributes);
        if (!present) {
          ASSERT_EQ(status, EFI_UNSUPPORTED);
          break;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        // A test open only asks whether the protocol is there and delivers no pointer, so out is
        // not compared in that case.
        if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) ASSERT_EQ(out, slot.Interfaces[g]);
        ++slot.Opens[g][{agent, attributes}];
        break;
      }
      case 4: {  // close
        if (slot.Handle == nullptr) break;
        EFI_HANDLE agent = agents[pick(3)];
        // One close ends all of the agent's opens on this GUID, whatever their attributes or
        // counts. After three GET_PROTOCOL opens and one TEST_PROTOCOL open, the first close
        // succeeds and a second finds nothing.
        EFI_STATUS status = CloseProtocol(slot.Handle, guid, agent, nullptr);
        bool held = false;
        if (present) {
          auto& opens = slot.Opens[g];
          for (auto it = opens.begin(); it != opens.end();) {
            if (it->first.first == agent) {
              held = true;
              it = opens.erase(it);
            } else {
              ++it;
            }
          }
        }
        ASSERT_EQ(status, held ? EFI_SUCCESS : EFI_NOT_FOUND);
        break;
      }
      case 5: {  // a freed handle is refused unless its memory became a live handle again
        // Also keeps pick from dividing by zero.
        if (dead.empty()) break;
        EFI_HANDLE stale = dead[static_cast<size_t>(pick(static_cast<int>(dead.size())))];
        bool reused = std::any_of(std::begin(model.Slots), std::end(model.Slots),
                                  [&](const Model::Slot& s) { return s.Handle == stale; });
        if (!reused) ASSERT_EQ(CheckHandle(stale), EFI_INVALID_PARAMETER);
        break;
      }
    }
    // Runs before Compare, so a broken structure is reported as such rather than as a mere
    // difference from the model.
    const char* fault = CheckHandleDatabase();
    ASSERT_EQ(fault, nullptr) << fault;
    std::string difference = Compare(model, fixedHandles);
    ASSERT_EQ(difference, "");
  }
}

}  // namespace
