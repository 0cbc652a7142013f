// RegisterProtocolNotify, the registration cursor, signalling on install
// and reinstall, and dropping registrations when their event closes.
#include "HandleTestSupport.h"

namespace {

// The link between a test and CollectNew, which receives its address as the event context. A log
// must therefore stay in place until its event is closed.
struct NotifyLog {
  int Calls = 0;
  EFI_TPL SeenTpl = 0;
  LockState SeenLock = LockState::Released;
  std::vector<VOID*> Delivered;
  // The key filled in by RegisterProtocolNotify. Passing it to LocateProtocol reads and advances
  // that registration's own cursor.
  VOID* Registration = nullptr;
  EFI_GUID* Guid = &kGuidA;
};

// Takes every interface the registration has not handed out yet.
VOID EFIAPI CollectNew(EFI_EVENT, VOID* context) {
  auto* log = static_cast<NotifyLog*>(context);
  ++log->Calls;
  log->SeenTpl = ActiveTpl;
  log->SeenLock = ProtocolLock.State;
  // Each success moves the cursor one interface on, so looping until failure drains everything
  // waiting. A single lookup would leave the rest behind whenever more than one interface was
  // pending at a signal.
  VOID* interface = nullptr;
  while (LocateProtocol(log->Guid, log->Registration, &interface) == EFI_SUCCESS) log->Delivered.push_back(interface);
}

class NotifyTest : public HandleTest {
 protected:
  // Ties a log to a GUID and returns the event, which the test must close. The GUID is stored
  // first, since CollectNew reads it as soon as the event is signalled.
  EFI_EVENT Watch(NotifyLog& log, EFI_GUID& guid) {
    EFI_EVENT event = nullptr;
    log.Guid = &guid;
    EXPECT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CollectNew, &log, &event), EFI_SUCCESS);
    EXPECT_EQ(RegisterProtocolNotify(&guid, event, &log.Registration), EFI_SUCCESS);
    return event;
  }
};

TEST_F(NotifyTest, RegistrationHandsOutExistingInterfacesOldestFirst) {
  NewHandle(kGuidA, Iface(1));
  NewHandle(kGuidA, Iface(2));
  NotifyLog log;
  EFI_EVENT event = Watch(log, kGuidA);
  VOID* found = nullptr;
  // Both interfaces existed before the registration. CollectNew would have drained them if
  // registering had signalled the event, so receiving Iface(1) here also shows that registering
  // alone runs no notification.
  ASSERT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
  ASSERT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(2));
  EXPECT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(NotifyTest, InstallSignalsAndNotifyRunsAfterTheLockIsReleased) {
  NotifyLog log;
  EFI_EVENT event = Watch(log, kGuidA);
  NewHandle(kGuidA, Iface(1));
  // The test runs below TPL_CALLBACK, so the notification has already finished when NewHandle
  // returns.
  EXPECT_EQ(log.Calls, 1);
  EXPECT_EQ(log.SeenTpl, TPL_CALLBACK);
  // A lock still held would make LocateProtocol back off inside CollectNew, and nothing would be
  // delivered.
  EXPECT_EQ(log.SeenLock, LockState::Released);
  EXPECT_EQ(log.Delivered, (std::vector<VOID*>{Iface(1)}));
  // The internal install without notification publishes silently.
  EFI_HANDLE quiet = nullptr;
  // The last argument turns signalling off. Iface(2) is in the database but stays ahead of the
  // cursor, and the call count remains 1.
  ASSERT_EQ(InstallInterfaceCommon(&quiet, &kGuidA, EFI_NATIVE_INTERFACE, Iface(2), false), EFI_SUCCESS);
  EXPECT_EQ(log.Calls, 1);
  // Re-announcing it with the same pointer delivers it.
  ASSERT_EQ(ReinstallProtocolInterface(quiet, &kGuidA, Iface(2), Iface(2)), EFI_SUCCESS);
  EXPECT_EQ(log.Calls, 2);
  EXPECT_EQ(log.Delivered, (std::vector<VOID*>{Iface(1), Iface(2)}));
  // Raised to TPL_NOTIFY the notification waits for the level to drop.
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  // The event's level, TPL_CALLBACK, is below the current one, so the signal stays pending.
  // RestoreTPL runs it before returning, which takes the count from 2 to 3.
  NewHandle(kGuidA, Iface(3));
  EXPECT_EQ(log.Calls, 2);
  RestoreTPL(old);
  EXPECT_EQ(log.Calls, 3);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(NotifyTest, LocateHandleByRegisterNotifyGivesOneHandlePerCall) {
  NotifyLog log;
  EFI_EVENT event = nullptr;
  // An event without a notify function leaves the cursor alone; with CollectNew attached, each
  // install would drain it before the test could look.
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &log.Registration), EFI_SUCCESS);
  EFI_HANDLE first = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE second = NewHandle(kGuidA, Iface(2));
  EFI_HANDLE buffer[4] = {};
  // Four bytes cannot hold one handle. The call reports 8 and must not consume the entry, or the
  // next call would skip first.
  UINTN size = 4;
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, log.Registration, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  // The size is both input and output, so it is set to the full 32 bytes before each call;
  // otherwise the 8 left by the last call would hide whether one handle is the limit.
  size = sizeof(buffer);
  ASSERT_EQ(LocateHandle(ByRegisterNotify, nullptr, log.Registration, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 8u) << "one handle even with more waiting and room for more";
  EXPECT_EQ(buffer[0], first) << "the short buffer did not advance the cursor";
  size = sizeof(buffer);
  ASSERT_EQ(LocateHandle(ByRegisterNotify, nullptr, log.Registration, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], second);
  size = sizeof(buffer);
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, log.Registration, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

TEST_F(NotifyTest, CursorOnAnUninstalledInterfaceStillReachesTheNextOnes) {
  NotifyLog log;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &log.Registration), EFI_SUCCESS);
  EFI_HANDLE first = NewHandle(kGuidA, Iface(1));
  VOID* found = nullptr;
  // Puts the cursor on Iface(1) before the other two are installed behind it.
  ASSERT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_SUCCESS);
  EFI_HANDLE second = NewHandle(kGuidA, Iface(2));
  NewHandle(kGuidA, Iface(3));
  // Removes the very record the cursor rests on. The cursor has to move off it while its
  // neighbours are still known, so that the next lookup yields Iface(2).
  ASSERT_EQ(UninstallProtocolInterface(first, &kGuidA, Iface(1)), EFI_SUCCESS);
  ASSERT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(2));
  // Reinstalling the one under the cursor moves it to the tail.
  ASSERT_EQ(ReinstallProtocolInterface(second, &kGuidA, Iface(2), Iface(4)), EFI_SUCCESS);
  // The order is now Iface(3), then Iface(4) as the replacement for Iface(2). The cursor was on
  // the moved record; following it to the tail would have skipped Iface(3).
  ASSERT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(3));
  ASSERT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(4));
  EXPECT_EQ(LocateProtocol(&kGuidA, log.Registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

size_t RegistrationsOf(EFI_GUID& guid) {
  size_t count = 0;
  // Looks the GUID up without creating a record, so counting changes nothing and a GUID without a
  // record counts as 0.
  if (ProtocolGuidRecord* entry = LookupGuidRecord(guid, false)) {
    for (ListEntry* link : ListRange{&entry->NotifyList}) {
      (void)link;
      ++count;
    }
  }
  return count;
}

TEST_F(NotifyTest, ClosingAnEventDropsAllItsRegistrations) {
  EFI_EVENT event = nullptr;
  EFI_EVENT other = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &other), EFI_SUCCESS);
  VOID* keyA = nullptr;
  VOID* keyB = nullptr;
  VOID* keyOther = nullptr;
  ASSERT_EQ(RegisterProtocolNotify(&kGuidA, event, &keyA), EFI_SUCCESS);
  ASSERT_EQ(RegisterProtocolNotify(&kGuidB, event, &keyB), EFI_SUCCESS);
  // A second event on the same GUID shows that closing is selective: kGuidB goes from two
  // registrations to one, and reaches 0 only when other is closed too.
  ASSERT_EQ(RegisterProtocolNotify(&kGuidB, other, &keyOther), EFI_SUCCESS);
  EXPECT_TRUE(static_cast<EventRecord*>(event)->Flags & kEventProtocolNotify);
  ASSERT_EQ(CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(RegistrationsOf(kGuidA), 0u);
  EXPECT_EQ(RegistrationsOf(kGuidB), 1u);
  // The dropped keys are refused, not followed.
  UINTN size = 0;
  // The two services answer a dropped key differently: LocateHandle calls it an invalid parameter,
  // LocateProtocol reports that nothing was found.
  EXPECT_EQ(LocateHandle(ByRegisterNotify, nullptr, keyA, &size, nullptr), EFI_INVALID_PARAMETER);
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidA, keyA, &found), EFI_NOT_FOUND);
  ASSERT_EQ(CloseEvent(other), EFI_SUCCESS);
  EXPECT_EQ(RegistrationsOf(kGuidB), 0u);
}

TEST_F(NotifyTest, RegisterRefusesNullArgumentsAndReportsExhaustedPool) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  EXPECT_EQ(RegisterProtocolNotify(nullptr, event, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotify(&kGuidA, nullptr, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterProtocolNotify(&kGuidA, event, nullptr), EFI_INVALID_PARAMETER);
  {
    PoolFailure failure(0);
    EXPECT_EQ(RegisterProtocolNotify(&kNeverUsed, event, &key), EFI_OUT_OF_RESOURCES);
  }
  // Gives kGuidA a record beforehand, so the next pool failure strikes the registration itself.
  // With kNeverUsed above, there was no GUID record yet either.
  NewHandle(kGuidA, Iface(1));
  {
    PoolFailure failure(0);
    EXPECT_EQ(RegisterProtocolNotify(&kGuidA, event, &key), EFI_OUT_OF_RESOURCES);
  }
  // A failed registration must leave nothing linked in the GUID's list.
  EXPECT_EQ(RegistrationsOf(kGuidA), 0u);
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

}  // namespace
