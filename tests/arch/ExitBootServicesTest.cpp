/*
 * Drives ExitBootServices through failing and succeeding calls and checks what each leaves behind.
 * The fixture installs a timer and a CPU double and joins one Member to each of three event
 * groups: before exit, exit and failed. A call notifies the first two groups and stops the timer
 * before it rejects a stale map key, so a failed call has lasting effects and the caller must
 * fetch a new key and retry. After success the global BootServices is null, so no test calls
 * through it again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "foundation/start/ExitBootServices.h"

namespace {

using archtest::CpuDouble;
using archtest::ExpectedHeaderCrc;
using archtest::InstallOnNewHandle;
using archtest::RuntimeDouble;
using archtest::ScriptedTimer;
using archtest::StatusRecorder;
using archtest::TestCalculateCrc32;

// Counts its notifications and what the timer double had seen by then.
struct Member {
  int Calls = 0;
  // Overwritten at each notification, so after several calls it tells what the timer had seen at
  // the last one. 0 means the timer was not yet stopped, 1 that it was.
  size_t PeriodsSeen = 0;
  // Null for a member that does not watch the timer, such as Failed; Notify then leaves
  // PeriodsSeen at 0.
  ScriptedTimer* Timer = nullptr;
  // Runs last in Notify, after the counters are updated; when empty it is skipped.
  std::function<void()> Action;
};

VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
  auto* member = static_cast<Member*>(context);
  ++member->Calls;
  if (member->Timer != nullptr) member->PeriodsSeen = member->Timer->Periods.size();
  if (member->Action) member->Action();
}

class ExitBootServicesTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    InstallOnNewHandle(EFI_TIMER_ARCH_PROTOCOL_GUID, &Timer.Protocol);
    InstallOnNewHandle(EFI_CPU_ARCH_PROTOCOL_GUID, &Cpu.Protocol);
    // Set before any exit call, so that both members can tell on which side of the timer stop they
    // were notified.
    BeforeExit.Timer = ExitGroup.Timer = &Timer;
    Join(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, BeforeExit);
    Join(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, ExitGroup);
    Join(ExitBootServicesFailedGroup, Failed);
  }
  // The event keeps a pointer to the member as its context, so the member must outlive it; the
  // fixture's fields do. A failed ASSERT here returns from Join alone, and SetUp carries on.
  void Join(const EFI_GUID& group, Member& member) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Notify, &member, &group, &event), EFI_SUCCESS);
  }
  // The key of the memory map as it is now.
  UINTN MapKey() {
    // Size 0 makes the first call fail, but it still fills in the needed size and the descriptor
    // size, which the buffer is built from.
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    // Four spare descriptors leave room should the map grow between the two calls.
    std::vector<UINT8> buffer(size + 4 * descriptorSize);
    size = buffer.size();
    EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptorSize,
                           &version),
              EFI_SUCCESS);
    return key;
  }

  ScriptedTimer Timer;
  CpuDouble Cpu;
  Member BeforeExit, ExitGroup, Failed;
};

TEST_F(ExitBootServicesTest, AStaleKeyFailsAndTheRetryDoesNotNotifyAgain) {
  const UINTN key = MapKey();
  // One past the current key never matches, so this call fails on the key while the map itself is
  // unchanged.
  EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, key + 1), EFI_INVALID_PARAMETER);
  // Before-exit members twice, then the timer stops, then the exit group.
  EXPECT_EQ(BeforeExit.Calls, 2);
  EXPECT_EQ(BeforeExit.PeriodsSeen, 0u);
  EXPECT_EQ(ExitGroup.Calls, 1);
  EXPECT_EQ(ExitGroup.PeriodsSeen, 1u);
  // A period of 0 is how the timer is stopped. The same check after the retry shows that it is not
  // stopped a second time.
  EXPECT_EQ(Timer.Periods, std::vector<UINT64>{0});
  EXPECT_EQ(Failed.Calls, 1);
  EXPECT_EQ(ExitBootServicesDone, 0);
  EXPECT_NE(BootServices, nullptr);
  EXPECT_EQ(SystemTableCopy->BootServices, &BootServicesTable);

  // The key is read again here, as a caller has to do after a failure.
  EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKey()), EFI_SUCCESS);
  EXPECT_EQ(BeforeExit.Calls, 2);
  EXPECT_EQ(ExitGroup.Calls, 1);
  EXPECT_EQ(Failed.Calls, 1);
  EXPECT_EQ(Timer.Periods, std::vector<UINT64>{0});
  EXPECT_EQ(ExitBootServicesDone, 1);
}

TEST_F(ExitBootServicesTest, AnAllocationInAnExitNotificationFailsTheFirstCall) {
  // The allocation changes the memory map after the caller took its key, so that key is stale by
  // the time it is compared. The retry works because the exit group is not notified again and
  // nothing more is allocated.
  ExitGroup.Action = [] {
    EFI_PHYSICAL_ADDRESS pages = 0;
    EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  };
  EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKey()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Failed.Calls, 1);
  EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKey()), EFI_SUCCESS);
  EXPECT_EQ(ExitGroup.Calls, 1);
}

TEST_F(ExitBootServicesTest, RuntimeEntriesOffPageBoundariesFailEvenWithTheRightKey) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &pages), EFI_SUCCESS);
  MemoryMapEntry* entry = FindEntryContaining(pages);
  ASSERT_NE(entry, nullptr);
  const UINT64 start = entry->Start, end = entry->End;
  struct Case {
    UINT64 Start, End;
  };
  // The end's next byte off a boundary, then the start.
  for (Case c : {Case{start, end - 0x800}, Case{start + 0x10, end}}) {
    entry->Start = c.Start;
    entry->End = c.End;
    // Passing the current counter as the key rules out a key mismatch, so the failure must come
    // from the entry's bounds.
    EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKeyCounter), EFI_INVALID_PARAMETER);
  }
  // Unlike the other two groups, the failed group is notified again on each failing call.
  EXPECT_EQ(Failed.Calls, 2);
  // The real bounds must be back before the last call, or it would fail like the two above.
  entry->Start = start;
  entry->End = end;
  EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKeyCounter), EFI_SUCCESS);
}

TEST_F(ExitBootServicesTest, SuccessClearsBootServicesFromTheSystemTableWithAFreshCrc) {
  StatusRecorder codes;
  codes.Install();
  RuntimeDouble runtime;
  InstallOnNewHandle(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &runtime.Protocol);
  BootServicesTable.CalculateCrc32 = &TestCalculateCrc32;
  // Supplies six distinct non-null values, so that a console field left uncleared is noticed
  // below.
  static UINT64 console[6];
  SystemTableCopy->ConsoleInHandle = &console[0];
  SystemTableCopy->ConIn = reinterpret_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(&console[1]);
  SystemTableCopy->ConsoleOutHandle = &console[2];
  SystemTableCopy->ConOut = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(&console[3]);
  SystemTableCopy->StandardErrorHandle = &console[4];
  SystemTableCopy->StdErr = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(&console[5]);
  // Counted from here because the CPU double has been installed since SetUp and has already seen
  // interrupt switches.
  const int disablesBefore = Cpu.Disables;
  EFI_RUNTIME_SERVICES* runtimeServices = SystemTableCopy->RuntimeServices;

  ASSERT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKey()), EFI_SUCCESS);
  EXPECT_TRUE(codes.Saw(EFI_PROGRESS_CODE, 0x03101019));
  // Interrupts end switched off.
  EXPECT_GT(Cpu.Disables, disablesBefore);
  ASSERT_FALSE(Cpu.Switches.empty());
  EXPECT_EQ(Cpu.Switches.back(), 'D');
  const EFI_SYSTEM_TABLE& table = *SystemTableCopy;
  EXPECT_EQ(table.ConsoleInHandle, nullptr);
  EXPECT_EQ(table.ConIn, nullptr);
  EXPECT_EQ(table.ConsoleOutHandle, nullptr);
  EXPECT_EQ(table.ConOut, nullptr);
  EXPECT_EQ(table.StandardErrorHandle, nullptr);
  EXPECT_EQ(table.StdErr, nullptr);
  EXPECT_EQ(table.BootServices, nullptr);
  EXPECT_EQ(table.RuntimeServices, runtimeServices);
  EXPECT_NE(table.Hdr.CRC32, 0u);
  EXPECT_EQ(table.Hdr.CRC32, ExpectedHeaderCrc(&table.Hdr));
  const auto* bytes = reinterpret_cast<const UINT8*>(&BootServicesTable);
  // The table is 376 bytes long, a 24-byte header and 44 pointers of 8, so a count of 376 zeros
  // means that the whole of it was wiped, header and CalculateCrc32 slot included.
  EXPECT_EQ(std::count(bytes, bytes + sizeof(BootServicesTable), 0), 376);
  EXPECT_EQ(BootServices, nullptr);
  EXPECT_EQ(runtime.Protocol.AtRuntime, TRUE);
  EXPECT_EQ(ExitBootServicesDone, 1);
}

TEST_F(ExitBootServicesTest, RuntimeImagesLoseTheirProtectionOnlyUnderAPolicy) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 3, &pages), EFI_SUCCESS);
  EFI_RUNTIME_IMAGE_ENTRY images[2] = {};
  images[0].ImageBase = reinterpret_cast<VOID*>(pages);
  // Not a whole number of pages on purpose: 0x1234 rounds up to 0x2000, the length expected below.
  // The second image is exactly one page and stays 0x1000.
  images[0].ImageSize = 0x1234;
  images[1].ImageBase = reinterpret_cast<VOID*>(pages + 0x2000);
  images[1].ImageSize = 0x1000;
  for (auto& image : images) InsertTailList(&RuntimeArch->ImageHead, &image.Link);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  ASSERT_EQ(DxeServicesTable.GetMemorySpaceDescriptor(pages, &descriptor), EFI_SUCCESS);

  ImageProtectionPolicy = 0;
  // The exit group is notified once, during the call that fails, so the policy is 0 when that call
  // starts and 2 when the retry does.
  ExitGroup.Action = [] { ImageProtectionPolicy = 2; };  // armed for the retry only
  EXPECT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKey() + 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Cpu.SetAttributes.empty()) << "a failed call changes no attributes";
  ASSERT_EQ(BootServices->ExitBootServices(FoundationImageHandle, MapKey()), EFI_SUCCESS);
  ASSERT_EQ(Cpu.SetAttributes.size(), 2u);
  EXPECT_EQ(Cpu.SetAttributes[0].Base, pages);
  EXPECT_EQ(Cpu.SetAttributes[0].Length, 0x2000u);
  // Only the bits within 0x101F of the region's attributes, read before the exit, are passed on;
  // others are dropped.
  EXPECT_EQ(Cpu.SetAttributes[0].Attributes, descriptor.Attributes & 0x101F);
  EXPECT_EQ(Cpu.SetAttributes[1].Base, pages + 0x2000);
  EXPECT_EQ(Cpu.SetAttributes[1].Length, 0x1000u);
  // The entries are on this test's stack and must not stay linked after it returns.
  for (auto& image : images) RemoveEntryList(&image.Link);
}

}  // namespace
