// Creation: accepted types, level rules, group mapping, runtime entries.
#include "EventTestSupport.h"
#include "foundation/memory/Memory.h"
#include "uefi/Guids.h"

namespace {

using CreateEventTest = EventTest;

// The memory-map type of the page holding `address` (EfiMaxMemoryType when
// no descriptor covers it).
UINT32 MapTypeAt(const void* address) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // A size of 0 makes the first call fail on purpose. It is made only to learn the size of the map
  // and of one descriptor.
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  // Room for 16 more descriptors than reported keeps the second call from failing if the map has
  // grown in the meantime.
  std::vector<UINT8> map(size + 16 * descriptorSize);
  size = map.size();
  EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize, &version),
            EFI_SUCCESS);
  auto at = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(address);
  // The step is the descriptor size the service returned, not the size of the C structure, because
  // the two may differ. The condition admits only descriptors that lie wholly inside the returned
  // map.
  for (UINTN offset = 0; offset + descriptorSize <= size; offset += descriptorSize) {
    auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + offset);
    // The end is exclusive: one page starting at 0x1000 covers 0x1000 to 0x1FFF, and 0x2000
    // belongs to the next descriptor.
    if (at >= d->PhysicalStart && at < d->PhysicalStart + EfiPagesToSize(d->NumberOfPages)) return d->Type;
  }
  return EfiMaxMemoryType;
}

// Serves as a valid function address to pass in and compare against. Its empty body means that an
// event using it has no side effect when notified.
VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

TEST_F(CreateEventTest, AcceptsExactlyTheEightTypes) {
  struct Case {
    UINT32 Type;
    bool Notifies;
  };
  const Case accepted[] = {
      {0x00000000, false}, {0x80000000, false}, {0x00000100, true}, {0x00000200, true},
      {0x80000100, true},  {0x80000200, true},  {0x00000201, true}, {0x60000202, true},
  };
  // Only the address matters. It gives a non-null context, so a record that drops it can be told
  // from one that stores it.
  int context = 0;
  for (const Case& c : accepted) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(CreateEvent(c.Type, TPL_CALLBACK, &Nothing, &context, &event), EFI_SUCCESS) << std::hex << c.Type;
    EventRecord& record = Record(event);
    EXPECT_EQ(record.Signature, 0x746E7665u);
    EXPECT_EQ(record.Type, c.Type);
    EXPECT_EQ(record.Signalled, 0u);
    EXPECT_FALSE(IsLinked(&record.QueueLink));
    // Every case passes a level, a function and a context, but a type without a notify bit must
    // store none of them. The timer type 0x80000000, for example, ends up with level 0 and two
    // null pointers.
    EXPECT_EQ(record.NotifyTpl, c.Notifies ? TPL_CALLBACK : 0);
    EXPECT_EQ(record.NotifyFunction, c.Notifies ? &Nothing : nullptr);
    EXPECT_EQ(record.NotifyContext, c.Notifies ? &context : nullptr);
    // Membership of the group list follows the 0x200 bit alone: 0x201 and 0x60000202 are linked,
    // while 0x80000100, a timer with a wait notification, is not.
    EXPECT_EQ(IsLinked(&record.GroupLink), (c.Type & EVT_NOTIFY_SIGNAL) != 0);
    EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  }
}

TEST_F(CreateEventTest, RejectsEveryOtherCombinationAndCreatesNothing) {
  const UINT32 rejected[] = {
      EVT_RUNTIME | EVT_NOTIFY_SIGNAL,
      EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL,
      EVT_TIMER | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL,
      EVT_RUNTIME,
      0x20000000,  // runtime context alone
      EVT_RUNTIME | EVT_TIMER,
      0x60000200,  // virtual-address change without its low bit
      0x00000202,
      0x00000001,
      EVT_TIMER | EVT_SIGNAL_EXIT_BOOT_SERVICES,
      0xFFFFFFFF,
  };
  size_t groupMembers = GroupListEvents().size();
  for (UINT32 type : rejected) {
    // A marker that is never dereferenced. Starting from null would not show a rejected call that
    // writes null to the output.
    EFI_EVENT event = reinterpret_cast<EFI_EVENT>(0x1234);
    EXPECT_EQ(CreateEvent(type, TPL_CALLBACK, &Nothing, nullptr, &event), EFI_INVALID_PARAMETER) << std::hex << type;
    EXPECT_EQ(event, reinterpret_cast<EFI_EVENT>(0x1234)) << "output written for rejected type " << std::hex << type;
  }
  // A refusal must come before any linking. Several of the rejected types carry the signal or
  // runtime bits, so both lists are checked for leftovers.
  EXPECT_EQ(GroupListEvents().size(), groupMembers);
  EXPECT_TRUE(IsListEmpty(&RuntimeArch->EventHead));
}

TEST_F(CreateEventTest, NotifyLevelRules) {
  struct Case {
    // Selects the entry point: "public" goes through CreateEvent, and "common" calls
    // CreateEventCommon directly.
    const char* Path;
    UINT32 Type;
    EFI_TPL Tpl;
    // Whether a notify function is passed. A notifying type without one must be refused on either
    // path.
    bool Function;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      // The public services take only the three public levels, and
      // creation in general only 5..30: TPL_APPLICATION passes the first
      // rule and fails the second.
      {"public", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {"public", EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
      {"public", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {"public", EVT_NOTIFY_SIGNAL, 12, true, EFI_INVALID_PARAMETER},
      {"public", EVT_NOTIFY_WAIT, 30, true, EFI_INVALID_PARAMETER},
      {"public", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {"public", EVT_NOTIFY_SIGNAL, 0, true, EFI_INVALID_PARAMETER},
      {"public", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {"public", EVT_NOTIFY_WAIT, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {"public", 0, 99, false, EFI_SUCCESS},
      {"public", EVT_TIMER, 1000, true, EFI_SUCCESS},
      // Foundation code may use any level strictly between application
      // and high.
      {"common", EVT_NOTIFY_SIGNAL, 30, true, EFI_SUCCESS},
      {"common", EVT_NOTIFY_SIGNAL, 5, true, EFI_SUCCESS},
      {"common", EVT_NOTIFY_SIGNAL, 12, true, EFI_SUCCESS},
      {"common", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {"common", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {"common", EVT_NOTIFY_WAIT, 64, true, EFI_INVALID_PARAMETER},
      {"common", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EFI_EVENT_NOTIFY function = c.Function ? &Nothing : nullptr;
    bool common = std::string(c.Path) == "common";
    // The two paths differ in which levels they take. Level 12 with EVT_NOTIFY_SIGNAL fails
    // through CreateEvent, which takes only the public levels, but succeeds here because it lies
    // between 5 and 30.
    EFI_STATUS status = common ? CreateEventCommon(c.Type, c.Tpl, function, nullptr, nullptr, &event)
                               : CreateEvent(c.Type, c.Tpl, function, nullptr, &event);
    EXPECT_EQ(status, c.Expected) << c.Path << " type 0x" << std::hex << c.Type << " level " << std::dec << c.Tpl;
    if (status != EFI_SUCCESS) continue;
    bool notifies = (c.Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
    // Types 0 and EVT_TIMER succeed with the levels 99 and 1000 because a level is not examined
    // when there is no notification. The record then holds 0, not the caller's number.
    EXPECT_EQ(Record(event).NotifyTpl, notifies ? c.Tpl : 0) << "levels are stored only with a notification";
    EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  }
}

// Each of the three entry points is called with arguments that are otherwise acceptable, so the
// null output is the only reason for refusal.
TEST_F(CreateEventTest, NullOutputIsRejected) {
  EXPECT_EQ(CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Nothing, nullptr, &kGroupA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventCommon(EVT_TIMER, 0, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CreateEventTest, GroupMapping) {
  struct Case {
    UINT32 Type;
    const EFI_GUID* Group;
    EFI_STATUS Expected;
    // The type the record must hold after mapping. In the rejected cases this and MappedGroup are
    // placeholders, since the loop moves on before reading them.
    UINT32 MappedType;
    const EFI_GUID* MappedGroup;
  };
  // The mapping works both ways: a signal event placed in one of the two special groups takes the
  // special type, and a special type created without a group receives its group. The timer bit is
  // lost on the way: EVT_TIMER | EVT_NOTIFY_SIGNAL in the exit-boot-services group is stored as
  // plain EVT_SIGNAL_EXIT_BOOT_SERVICES, although CreateEvent refuses that type combined with
  // EVT_TIMER.
  const Case cases[] = {
      {EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_SUCCESS, EVT_SIGNAL_EXIT_BOOT_SERVICES,
       &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES},
      {EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, EFI_SUCCESS, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
       &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_SUCCESS, EVT_SIGNAL_EXIT_BOOT_SERVICES,
       &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, nullptr, EFI_SUCCESS, EVT_SIGNAL_EXIT_BOOT_SERVICES,
       &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES},
      {EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, nullptr, EFI_SUCCESS, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
       &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE},
      {EVT_NOTIFY_SIGNAL, &kGroupA, EFI_SUCCESS, EVT_NOTIFY_SIGNAL, &kGroupA},
      {EVT_NOTIFY_SIGNAL, nullptr, EFI_SUCCESS, EVT_NOTIFY_SIGNAL, nullptr},
      // The special types cannot be given a group, not even their own.
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, &kGroupA, EFI_INVALID_PARAMETER, 0, nullptr},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_INVALID_PARAMETER, 0, nullptr},
      {EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, EFI_INVALID_PARAMETER, 0, nullptr},
  };
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EFI_STATUS status = CreateEventEx(c.Type, TPL_CALLBACK, &Nothing, nullptr, c.Group, &event);
    ASSERT_EQ(status, c.Expected) << "type 0x" << std::hex << c.Type;
    if (status != EFI_SUCCESS) continue;
    EventRecord& record = Record(event);
    EXPECT_EQ(record.Type, c.MappedType);
    // This has to stop the test on a mismatch, because the next line reads EventGroup and that
    // field means something only when the record has a group.
    ASSERT_EQ(HasGroup(record), c.MappedGroup != nullptr);
    if (c.MappedGroup != nullptr) EXPECT_TRUE(GuidEqual(record.EventGroup, *c.MappedGroup));
    EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  }
}

TEST_F(CreateEventTest, SignalEventsJoinGroupListNewestFirst) {
  EFI_EVENT first = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "first");
  // This event is given the same group as the second one, so its absence from the list follows
  // from its type and not from a missing group.
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "wait", &kGroupA);
  EFI_EVENT second = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "second", &kGroupA);
  auto members = GroupListEvents();
  ASSERT_GE(members.size(), 2u);
  // New members go in at the head, so the last one created comes first. The size assertion above
  // protects these two index accesses.
  EXPECT_EQ(members[0], second);
  EXPECT_EQ(members[1], first);
  for (EventRecord* member : members) EXPECT_NE(member, wait) << "wait events are never on GroupList";
}

TEST_F(CreateEventTest, RuntimeEventsGetTheirEntryAtTheTailOfTheRuntimeList) {
  int context = 7;
  EFI_EVENT first = nullptr, second = nullptr;
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &Nothing, &context, &first), EFI_SUCCESS);
  // This event reaches the runtime list by the other route: an ordinary signal type that the group
  // turns into the virtual-address-change type.
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Nothing, nullptr, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE,
                          &second),
            EFI_SUCCESS);
  ASSERT_EQ(RuntimeArch, &DefaultRuntimeArch);
  // The order is the reverse of the group list: runtime entries are added at the tail, so the
  // oldest event comes first.
  EXPECT_EQ(RuntimeListEvents(), (std::vector<EventRecord*>{&Record(first), &Record(second)}));
  // Runtime records must survive ExitBootServices.
  EXPECT_EQ(MapTypeAt(first), EfiRuntimeServicesData);
  EXPECT_EQ(MapTypeAt(second), EfiRuntimeServicesData);

  // The entry repeats the type, level, function and context of the record, so code that walks the
  // runtime list can notify the event from the entry alone. Its Event field leads back to the
  // record.
  const EFI_RUNTIME_EVENT_ENTRY& entry = Record(first).RuntimeEntry;
  EXPECT_EQ(entry.Type, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  EXPECT_EQ(entry.NotifyTpl, TPL_NOTIFY);
  EXPECT_EQ(entry.NotifyFunction, &Nothing);
  EXPECT_EQ(entry.NotifyContext, &context);
  EXPECT_EQ(reinterpret_cast<void*>(entry.Event), first);

  // Boot-services events never appear there.
  EFI_EVENT plain = Make(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, "exit");
  EXPECT_FALSE(IsLinked(&Record(plain).RuntimeEntry.Link));
  EXPECT_EQ(MapTypeAt(plain), EfiBootServicesData);
  EXPECT_EQ(RuntimeListEvents().size(), 2u);

  EXPECT_EQ(CloseEvent(first), EFI_SUCCESS);
  // Closing the first event must unlink only its own entry and leave the second one reachable.
  EXPECT_EQ(RuntimeListEvents(), (std::vector<EventRecord*>{&Record(second)}));
}

TEST_F(CreateEventTest, RuntimeEventsFollowTheCurrentRuntimeProtocol) {
  // Static: the teardown check walks the list even when a check fails.
  static EFI_RUNTIME_ARCH_PROTOCOL driver;
  // A static object keeps its contents when the test is repeated in one process, so it is cleared
  // each time. The list heads must then be initialised, because an empty list is a head linked to
  // itself and not one filled with zeros.
  driver = {};
  InitializeList(&driver.ImageHead);
  InitializeList(&driver.EventHead);
  RuntimeArch = &driver;
  EFI_EVENT event = Make(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, "vac");
  EXPECT_TRUE(IsListEmpty(&DefaultRuntimeArch.EventHead));
  ASSERT_FALSE(IsListEmpty(&driver.EventHead));
  // The list links point at the Link member embedded in the record's RuntimeEntry, not at the
  // start of the record.
  EXPECT_EQ(driver.EventHead.Forward, &Record(event).RuntimeEntry.Link);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&driver.EventHead));
  // The default protocol is put back so that nothing after this test depends on the local one.
  RuntimeArch = &DefaultRuntimeArch;
}

TEST_F(CreateEventTest, ExhaustedPoolCreatesNothing) {
  // Take every byte the pool can still hand out, large blocks first.
  // Each pool type keeps its own free blocks, so both types are drained.
  std::vector<VOID*> taken;
  for (EFI_MEMORY_TYPE type : {EfiBootServicesData, EfiRuntimeServicesData}) {
    // Each size is requested until it fails and then halved, from 1 MiB down to 8 bytes. Going
    // down to small blocks matters, because one remaining fragment could be enough for an event
    // record.
    for (UINTN size = 1u << 20; size >= 8; size /= 2) {
      VOID* block = nullptr;
      while (AllocatePool(type, size, &block) == EFI_SUCCESS) taken.push_back(block);
    }
  }
  ASSERT_FALSE(taken.empty());
  // Counted after the pool is drained, so any difference below comes from the two failing calls.
  size_t members = GroupListEvents().size();
  EFI_EVENT event = reinterpret_cast<EFI_EVENT>(0x1234);
  EXPECT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Nothing, nullptr, &event), EFI_OUT_OF_RESOURCES);
  // Runtime events are allocated from EfiRuntimeServicesData, so this call fails only because the
  // second pool type was drained as well.
  EXPECT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, &Nothing, nullptr, &event),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(event, reinterpret_cast<EFI_EVENT>(0x1234));
  EXPECT_EQ(GroupListEvents().size(), members);
  EXPECT_TRUE(IsListEmpty(&RuntimeArch->EventHead));
  for (VOID* block : taken) ASSERT_EQ(FreePool(block), EFI_SUCCESS);
  // The call that failed above now succeeds, which shows that the shortage left no lasting damage
  // and that the marker is replaced on success.
  EXPECT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Nothing, nullptr, &event), EFI_SUCCESS);
}

}  // namespace
