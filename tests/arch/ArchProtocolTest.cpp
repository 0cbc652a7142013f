/*
 * Checks what the foundation does when an architectural protocol is installed: the watch table
 * marks its entry present, a global pointer takes the interface where there is one, and the table
 * CRCs are recomputed. The install itself triggers this work, so the tests assert straight after
 * InstallOnNewHandle and signal nothing themselves. CalculateCrc32 has to be in its boot services
 * slot before the install whose CRCs are to be seen. The globals keep pointing at a test's
 * doubles, and list entries on a test's stack are unlinked before it returns.
 */
#include <gtest/gtest.h>

#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/events/TimerHook.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/start/Startup.h"

namespace {

using archtest::CpuDouble;
using archtest::ExpectedHeaderCrc;
using archtest::InstallOnNewHandle;
using archtest::ReferenceCrc32;
using archtest::RuntimeDouble;
using archtest::ScriptedTimer;
using archtest::TestCalculateCrc32;

class ArchProtocolTest : public FoundationTest {
 protected:
  // The four tables an arrival refreshes.
  std::vector<EFI_TABLE_HEADER*> Tables() {
    return {&RuntimeServicesCopy->Hdr, &BootServicesTable.Hdr, &SystemTableCopy->Hdr, &DxeServicesTable.Hdr};
  }
};

TEST_F(ArchProtocolTest, EveryEntryIsWatchedFromStartUpAndNoneIsPresentYet) {
  EXPECT_EQ(StartupSteps[17], StepState::Done);
  // Neither table carries a count here: the walk ends at the entry whose Guid is null, so that
  // terminator must stay last in both.
  for (auto* table : {ArchProtocolTable, OptionalArchProtocolTable}) {
    for (ArchProtocolEntry* entry = table; entry->Guid != nullptr; ++entry) {
      EXPECT_NE(entry->Event, nullptr);
      EXPECT_NE(entry->Registration, nullptr);
      EXPECT_EQ(entry->Present, 0);
    }
  }
  EXPECT_FALSE(AllArchProtocolsPresent());
  EXPECT_EQ(FirstMissingArchProtocol(), &ArchProtocolTable[0]);

  CpuDouble cpu;
  // A single arrival leaves the tables mixed, so the two searches below cover both words, present
  // and absent, and both labels, required and optional.
  InstallOnNewHandle(EFI_CPU_ARCH_PROTOCOL_GUID, &cpu.Protocol);
  DumpArchProtocols();
  EXPECT_NE(Boot->Serial().find("required EFI_CPU_ARCH_PROTOCOL_GUID: present"), std::string::npos) << Boot->Serial();
  EXPECT_NE(Boot->Serial().find("optional EFI_SMM_BASE2_PROTOCOL_GUID: absent"), std::string::npos);
}

TEST_F(ArchProtocolTest, TimerBeforeRuntimeIsHookedAtOnceAndCrcsStayZeroWithoutCalculateCrc32) {
  ScriptedTimer timer;
  InstallOnNewHandle(EFI_TIMER_ARCH_PROTOCOL_GUID, &timer.Protocol);
  // Fatal, because the next line indexes element 0. The handler must have been registered during
  // the install, with no runtime protocol there yet.
  ASSERT_EQ(timer.Handlers.size(), 1u);
  EXPECT_EQ(timer.Handlers[0], &OnTimerTick);
  EXPECT_EQ(TimerArch, &timer.Protocol);
  RuntimeDouble runtime;
  InstallOnNewHandle(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  EXPECT_EQ(RuntimeArch, &runtime.Protocol);
  // Two arrivals have passed by now, yet with no CalculateCrc32 supplied the fields are expected
  // to hold 0.
  for (auto* header : Tables()) EXPECT_EQ(header->CRC32, 0u);
  ASSERT_NE(SystemTablePointerPage, nullptr);
  EXPECT_EQ(SystemTablePointerPage->Crc32, 0u);

  // Once a driver supplies CalculateCrc32, the next arrival fixes all four.
  BootServicesTable.CalculateCrc32 = &TestCalculateCrc32;
  // Capsule is a presence-only protocol, so a null interface will do: its arrival alone has to
  // bring the refresh.
  InstallOnNewHandle(EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr);
  for (auto* header : Tables()) {
    EXPECT_NE(header->CRC32, 0u);
    EXPECT_EQ(header->CRC32, ExpectedHeaderCrc(header));
  }
}

TEST_F(ArchProtocolTest, RuntimeArrivalMovesImagesAndEventsInOrderAndSealsTheTablePointer) {
  EFI_RUNTIME_IMAGE_ENTRY images[3] = {};
  // Tail insertion gives the order 0, 1, 2, which the move to the real protocol has to keep.
  for (auto& image : images) InsertTailList(&DefaultRuntimeArch.ImageHead, &image.Link);
  EFI_EVENT first = nullptr, second = nullptr;
  auto notify = [](EFI_EVENT, VOID*) EFIAPI {};
  // Created before the runtime protocol arrives, so both events have to be carried over from
  // DefaultRuntimeArch, like the images.
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, notify, nullptr, &first), EFI_SUCCESS);
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, notify, nullptr, &second), EFI_SUCCESS);

  RuntimeDouble runtime;
  EFI_RUNTIME_IMAGE_ENTRY own = {};  // the driver's own image, already listed
  InsertTailList(&runtime.Protocol.ImageHead, &own.Link);
  // Must precede the install, since the CRC of the table pointer checked below is computed during
  // the arrival.
  BootServicesTable.CalculateCrc32 = &TestCalculateCrc32;
  InstallOnNewHandle(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);

  // Moved entries go behind what the driver already listed: own, then 0, 1, 2. Inserting them one
  // by one at the head would give 2, 1, 0, own instead.
  std::vector<ListEntry*> expected = {&own.Link, &images[0].Link, &images[1].Link, &images[2].Link};
  std::vector<ListEntry*> found;
  for (ListEntry* link : ListRange{&runtime.Protocol.ImageHead}) found.push_back(link);
  EXPECT_EQ(found, expected);
  std::vector<EFI_EVENT> events;
  for (ListEntry* link : ListRange{&runtime.Protocol.EventHead}) {
    events.push_back(reinterpret_cast<EFI_EVENT>(LIST_RECORD(link, EFI_RUNTIME_EVENT_ENTRY, Link)->Event));
  }
  EXPECT_EQ(events, (std::vector<EFI_EVENT>{first, second}));
  EXPECT_TRUE(IsListEmpty(&DefaultRuntimeArch.ImageHead));
  EXPECT_TRUE(IsListEmpty(&DefaultRuntimeArch.EventHead));

  // The pointer structure's CRC covers its 24 bytes with the field at 0.
  EFI_SYSTEM_TABLE_POINTER copy = *SystemTablePointerPage;
  // Zeroed in a copy, so the live structure keeps the CRC it is compared with on the next line.
  copy.Crc32 = 0;
  EXPECT_EQ(SystemTablePointerPage->Crc32, ReferenceCrc32(&copy, sizeof(copy)));

  // Later runtime events go straight to the real protocol; closing one
  // unlinks it there.
  EFI_EVENT later = nullptr;
  ASSERT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, notify, nullptr, &later), EFI_SUCCESS);
  // Back is the tail of the list, so this also checks that a new event is appended after the two
  // that were moved.
  EXPECT_EQ(LIST_RECORD(runtime.Protocol.EventHead.Back, EFI_RUNTIME_EVENT_ENTRY, Link)->Event,
            reinterpret_cast<EFI_EVENT*>(later));
  EXPECT_TRUE(IsListEmpty(&DefaultRuntimeArch.EventHead));
  // The first two events were moved and the third was created in place; closing must unlink both
  // kinds from the runtime double's list.
  EXPECT_EQ(CloseEvent(first), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(second), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(later), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&runtime.Protocol.EventHead));
  // These entries live on this test's stack, so leaving them linked would leave the list pointing
  // at dead memory.
  for (auto& image : images) RemoveEntryList(&image.Link);
  RemoveEntryList(&own.Link);
}

TEST_F(ArchProtocolTest, EachProtocolFillsItsOwnPointerAndPresenceOnlyOnesFillNone) {
  struct Case {
    const EFI_GUID* Guid;
    VOID* const* Pointer;  // NULL: presence only
  };
  const Case cases[] = {
      {&EFI_SECURITY_ARCH_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&SecurityArch)},
      {&EFI_CPU_ARCH_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&CpuArch)},
      {&EFI_METRONOME_ARCH_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&MetronomeArch)},
      {&EFI_BDS_ARCH_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&BdsArch)},
      {&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&WatchdogArch)},
      {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr},
      {&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr},
      {&EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr},
      {&EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, nullptr},
      {&EFI_RESET_ARCH_PROTOCOL_GUID, nullptr},
      {&EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, nullptr},
      {&EFI_SECURITY2_ARCH_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&Security2Arch)},
      {&EFI_SMM_BASE2_PROTOCOL_GUID, reinterpret_cast<VOID* const*>(&SmmBase2)},
  };
  // Interfaces the foundation never calls here: only where they are stored
  // matters. The CPU and SMM ones are called when the level drops.
  static UINT64 dummies[std::size(cases)][4];
  CpuDouble cpu;
  // Has to be callable, unlike the dummies, and answers that the caller is not in SMM.
  EFI_SMM_BASE2_PROTOCOL smm = {[](const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* inSmm) EFIAPI -> EFI_STATUS {
                                  *inSmm = FALSE;
                                  return EFI_SUCCESS;
                                },
                                nullptr};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each row gets its own dummy, so an interface stored in another protocol's pointer shows up
    // as a mismatch. Presence-only rows install null.
    VOID* interface = cases[i].Pointer != nullptr ? dummies[i] : nullptr;
    if (cases[i].Pointer == reinterpret_cast<VOID* const*>(&CpuArch)) interface = &cpu.Protocol;
    if (cases[i].Pointer == reinterpret_cast<VOID* const*>(&SmmBase2)) interface = &smm;
    InstallOnNewHandle(*cases[i].Guid, interface);
    if (cases[i].Pointer != nullptr) EXPECT_EQ(*cases[i].Pointer, interface) << i;
  }
  for (const auto& c : cases) {
    // Without this flag, a GUID listed in neither table would pass unnoticed, since the Present
    // check would not run for it.
    bool found = false;
    for (auto* table : {ArchProtocolTable, OptionalArchProtocolTable}) {
      for (ArchProtocolEntry* entry = table; entry->Guid != nullptr; ++entry) {
        if (!GuidEqual(*entry->Guid, *c.Guid)) continue;
        found = true;
        EXPECT_EQ(entry->Present, 1);
      }
    }
    EXPECT_TRUE(found);
  }
  // Timer and runtime are still missing.
  EXPECT_FALSE(AllArchProtocolsPresent());
  // Two required entries are missing here, so this also fixes their order: the timer stands before
  // the runtime protocol in the table.
  EXPECT_TRUE(GuidEqual(*FirstMissingArchProtocol()->Guid, EFI_TIMER_ARCH_PROTOCOL_GUID));
  ScriptedTimer timer;
  InstallOnNewHandle(EFI_TIMER_ARCH_PROTOCOL_GUID, &timer.Protocol);
  RuntimeDouble runtime;
  InstallOnNewHandle(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  EXPECT_TRUE(AllArchProtocolsPresent());
}

TEST_F(ArchProtocolTest, ASecondTimerReplacesTheFirstAndIsHookedToo) {
  ScriptedTimer first, second;
  InstallOnNewHandle(EFI_TIMER_ARCH_PROTOCOL_GUID, &first.Protocol);
  InstallOnNewHandle(EFI_TIMER_ARCH_PROTOCOL_GUID, &second.Protocol);
  EXPECT_EQ(TimerArch, &second.Protocol);
  // Still one call: the first timer is not told to drop its handler, which would have been
  // recorded as a second RegisterHandler call.
  EXPECT_EQ(first.Handlers.size(), 1u);
  ASSERT_EQ(second.Handlers.size(), 1u);
  EXPECT_EQ(second.Handlers[0], &OnTimerTick);
}

TEST_F(ArchProtocolTest, UninstalledProtocolKeepsItsPointer) {
  CpuDouble cpu;
  EFI_HANDLE handle = InstallOnNewHandle(EFI_CPU_ARCH_PROTOCOL_GUID, &cpu.Protocol);
  EFI_GUID guid = EFI_CPU_ARCH_PROTOCOL_GUID;
  ASSERT_EQ(UninstallProtocolInterface(handle, &guid, &cpu.Protocol), EFI_SUCCESS);
  // Arrival is a latch: removing the protocol neither clears the pointer nor resets Present, so a
  // non-null CpuArch does not prove that the protocol is still installed.
  EXPECT_EQ(CpuArch, &cpu.Protocol);
  EXPECT_EQ(ArchProtocolTable[1].Present, 1);
}

}  // namespace
