// The group index against the walk of GroupList it replaced: random
// creations, closings and group signals, each signal compared with the
// members the walk finds, in the walk's order.
#include <random>

#include "EventTestSupport.h"

namespace {

using GroupIndexTest = EventTest;
using Names = std::vector<std::string>;

// The first field alone keeps the groups apart, because the last byte holds only n modulo 256: for
// n = 1000 it is 0xE8.
EFI_GUID GroupNumber(UINT32 n) {
  return EFI_GUID{0x5d0c9e21 + n, 0x7a41, 0x4f0b, {0x91, 0x3e, 0x10, 0x20, 0x30, 0x40, 0x50, UINT8(n)}};
}

struct Created {
  EFI_EVENT Event;
  std::string Name;
};

// Signals `group` at TPL_HIGH_LEVEL; every event involved notifies at
// TPL_CALLBACK, so the log after the restore is the queue order.
Names SignalAndCollect(std::vector<std::string>& log, const EFI_GUID& group) {
  log.clear();
  // At TPL_HIGH_LEVEL the members only queue up, so none can run and change the group before
  // SignalGroup has gone through it.
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  SignalGroup(group);
  RestoreTPL(old);
  return log;
}

// Needs every member to come from Make, since it reads each NotifyContext as a Probe. Call it
// before the signal, whose notify functions could change the membership.
Names ExpectedByWalk(const EFI_GUID& group) {
  Names names;
  ForEachGroupMemberByWalk(group, [&](EventRecord& event) {
    names.push_back(static_cast<Probe*>(event.NotifyContext)->Name);
  });
  return names;
}

TEST_F(GroupIndexTest, RandomCreateCloseAndSignalMatchTheWalk) {
  // The fixed seed repeats the same sequence on each run, so a reported step can be reproduced.
  std::mt19937 random(20261225);
  constexpr UINT32 kGroups = 7;
  std::vector<Created> live;
  int serial = 0;
  for (int step = 0; step < 3000; ++step) {
    const int action = static_cast<int>(random() % 10);
    // An empty list forces a creation, which keeps the modulo by live.size() below from dividing
    // by zero. Creating has four chances in ten and closing three, so the population tends to
    // grow.
    if (action < 4 || live.empty()) {
      const UINT32 kind = random() % 5;
      const EFI_GUID group = GroupNumber(random() % kGroups);
      // Kinds 0 and 1 are signal events in a group, 2 is one without a group, 3 adds a timer, and
      // 4 is a wait event that carries a group.
      const UINT32 type = kind == 4 ? EVT_NOTIFY_WAIT : (kind == 3 ? EVT_TIMER | EVT_NOTIFY_SIGNAL : EVT_NOTIFY_SIGNAL);
      std::string name = "e" + std::to_string(serial++);
      live.push_back({Make(type, TPL_CALLBACK, name, kind == 2 ? nullptr : &group), name});
    } else if (action < 7) {
      const size_t which = random() % live.size();
      ASSERT_EQ(CloseEvent(live[which].Event), EFI_SUCCESS);
      live.erase(live.begin() + static_cast<long>(which));
    } else {
      const EFI_GUID group = GroupNumber(random() % (kGroups + 1));  // one group never has members
      Names expected = ExpectedByWalk(group);
      ASSERT_EQ(SignalAndCollect(Log, group), expected) << "step " << step;
    }
    const char* fault = CheckEventDatabase();
    ASSERT_EQ(fault, nullptr) << fault << " at step " << step;
  }
  for (const Created& c : live) ASSERT_EQ(CloseEvent(c.Event), EFI_SUCCESS);
}

TEST_F(GroupIndexTest, GroupsBeyondTheSlotsAreFoundByTheWalk) {
  std::vector<EFI_EVENT> events;
  // With twenty more groups than slots, at least twenty groups cannot have a slot to themselves.
  const UINT32 groups = static_cast<UINT32>(kGroupIndexSlots) + 20;
  for (UINT32 n = 0; n < groups; ++n) {
    const EFI_GUID group = GroupNumber(1000 + n);
    for (int k = 0; k < 2; ++k) {
      events.push_back(Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, std::to_string(n) + "/" + std::to_string(k), &group));
    }
  }
  EXPECT_TRUE(GroupIndexOverflowed);
  for (UINT32 n = 0; n < groups; ++n) {
    const EFI_GUID group = GroupNumber(1000 + n);
    const std::string prefix = std::to_string(n) + "/";
    // The member created last runs first, so group 5 logs 5/1 and then 5/0.
    EXPECT_EQ(SignalAndCollect(Log, group), (Names{prefix + "1", prefix + "0"})) << "group " << n;
  }
  const char* fault = CheckEventDatabase();
  EXPECT_EQ(fault, nullptr) << fault;
  for (EFI_EVENT event : events) ASSERT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(GroupIndexTest, AnEventClosedBySignalsOwnNotifyLeavesItsGroup) {
  // The newer member runs first and closes the older one while it is queued.
  Probe* probe = nullptr;
  EFI_EVENT second = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "closed", &kGroupA);
  EFI_EVENT first = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "closer", &kGroupA, &probe);
  probe->Action = [second](EFI_EVENT) { (void)CloseEvent(second); };
  EXPECT_EQ(SignalAndCollect(Log, kGroupA), (Names{"closer"}));
  // Without this reset the next signal would pass the already closed handle to CloseEvent again.
  probe->Action = nullptr;
  EXPECT_EQ(SignalAndCollect(Log, kGroupA), (Names{"closer"}));
  ASSERT_EQ(CloseEvent(first), EFI_SUCCESS);
  EXPECT_EQ(SignalAndCollect(Log, kGroupA), Names{});
}

}  // namespace
