/*
 * Tests the configuration table lookup and the arming of protocol notifications, each against
 * state the test makes itself and against a started foundation. The lookup tests point
 * LibSystemTable at a private table and put the old pointer back afterwards. The first arming test
 * swaps four boot services for recorders, which append a line per call to Calls and return results
 * the case can choose for creation and registration. The last test keeps the foundation's own
 * services and counts real notifications in a log passed as the event context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "libhelpers/ServiceSpies.h"
#include "support/Library.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID kFirst = {0x11, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0}};
constexpr EFI_GUID kSecond = {0x22, 0, 0, {2, 0, 0, 0, 0, 0, 0, 0}};
constexpr EFI_GUID kAbsent = {0x33, 0, 0, {3, 0, 0, 0, 0, 0, 0, 0}};

// A system table of the test's own, so the lookup's rules are seen apart
// from what start-up installed.
class GetConfigurationTableTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Saved = LibSystemTable;
    Own = SystemTableTemplate;
    LibSystemTable = &Own;
  }
  // Own dies with the fixture while the pointer is global, so it must be put back; this also
  // undoes the null that one test stores there.
  void TearDown() override { LibSystemTable = Saved; }
  // Keeps a pointer into the caller's vector, so the vector must outlive the lookups and not grow
  // between them.
  void Use(std::vector<EFI_CONFIGURATION_TABLE>& entries) {
    Own.ConfigurationTable = entries.empty() ? nullptr : entries.data();
    Own.NumberOfTableEntries = entries.size();
  }
  EFI_SYSTEM_TABLE* Saved = nullptr;
  EFI_SYSTEM_TABLE Own{};
};

// Two entries share kSecond but point to different variables, so getting &b and not &c shows that
// the scan stops at the first match.
TEST_F(GetConfigurationTableTest, FirstMatchingEntryWins) {
  int a, b, c;
  std::vector<EFI_CONFIGURATION_TABLE> entries = {{kFirst, &a}, {kSecond, &b}, {kSecond, &c}};
  Use(entries);
  VOID* table = nullptr;
  EXPECT_EQ(GetConfigurationTable(&kSecond, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &b);
  EXPECT_EQ(GetConfigurationTable(&kFirst, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &a);
  // table still holds &a from the call before, so the null below shows that a miss clears the
  // output.
  EXPECT_EQ(GetConfigurationTable(&kAbsent, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

TEST_F(GetConfigurationTableTest, NothingToFindWithoutEntriesOrTable) {
  VOID* table = &table;
  std::vector<EFI_CONFIGURATION_TABLE> none;
  Use(none);
  EXPECT_EQ(GetConfigurationTable(&kFirst, &table), EFI_NOT_FOUND);
  LibSystemTable = nullptr;
  EXPECT_EQ(GetConfigurationTable(&kFirst, &table), EFI_NOT_FOUND);
  // LibSystemTable is still null here, so the argument checks must come before the answer that
  // nothing was found.
  EXPECT_EQ(GetConfigurationTable(nullptr, &table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetConfigurationTable(&kFirst, nullptr), EFI_INVALID_PARAMETER);
}

TEST(GetConfigurationTableAfterStartup, FindsTheFoundationsTables) {
  auto boot = BootFoundation();
  VOID* table = nullptr;
  EXPECT_EQ(GetConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &DxeServicesTable);
  EXPECT_EQ(GetConfigurationTable(&TypeBinSizesGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, TypeBinSizes);
}

// ArmProtocolNotify against recording event and notification services:
// the order of the three calls and what passes through them.
std::vector<std::string> Calls;
int EventToken;
// Set by each case. Its address also serves as the registration value that RecordRegister hands
// out.
EFI_STATUS RegisterResult = EFI_SUCCESS;
EFI_STATUS CreateResult = EFI_SUCCESS;
// Logs before it decides to fail, so a refused creation still shows in Calls. The context is read
// as an int and must point to one.
EFI_STATUS EFIAPI RecordCreate(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY, VOID* context, EFI_EVENT* event) {
  Calls.push_back("create " + std::to_string(type) + " " + std::to_string(tpl) + " " +
                  std::to_string(*static_cast<int*>(context)));
  if (EFI_ERROR(CreateResult)) return CreateResult;
  *event = &EventToken;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RecordRegister(EFI_GUID* guid, EFI_EVENT event, VOID** registration) {
  Calls.push_back(std::string("register ") + (GuidEqual(*guid, kFirst) ? "first" : "?") +
                  (event == &EventToken ? " event" : " ?"));
  *registration = &RegisterResult;
  return RegisterResult;
}
EFI_STATUS EFIAPI RecordSignal(EFI_EVENT event) {
  Calls.push_back(event == &EventToken ? "signal event" : "signal ?");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RecordClose(EFI_EVENT event) {
  Calls.push_back(event == &EventToken ? "close event" : "close ?");
  return EFI_SUCCESS;
}
VOID EFIAPI IgnoreNotify(EFI_EVENT, VOID*) {}

TEST(ArmProtocolNotify, CreatesRegistersAndSignalsOnce) {
  auto boot = BootFoundation();
  BootServicesTable.CreateEvent = &RecordCreate;
  BootServicesTable.RegisterProtocolNotify = &RecordRegister;
  BootServicesTable.SignalEvent = &RecordSignal;
  BootServicesTable.CloseEvent = &RecordClose;
  int context = 42;
  struct Case {
    const char* What;
    EFI_STATUS Create, Register;
    bool Armed;
    std::vector<std::string> Calls;
  };
  // Numbers are logged in decimal: EVT_NOTIFY_SIGNAL is 0x200 and TPL_CALLBACK is 8, so the line
  // reads "create 512 8 42", with 42 read through the context pointer.
  const std::string create = "create " + std::to_string(EVT_NOTIFY_SIGNAL) + " 8 42";
  const Case cases[] = {
      {"armed", EFI_SUCCESS, EFI_SUCCESS, true, {create, "register first event", "signal event"}},
      {"registration refused: the event is closed", EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false,
       {create, "register first event", "close event"}},
      {"no event", EFI_OUT_OF_RESOURCES, EFI_SUCCESS, false, {create}},
  };
  // In the refused case creation succeeds and registration fails, so the event must be closed, not
  // signalled, and null returned. If creation itself fails there is nothing to close, and Calls
  // ends after one line.
  for (const auto& c : cases) {
    Calls.clear();
    CreateResult = c.Create;
    RegisterResult = c.Register;
    VOID* registration = nullptr;
    EFI_EVENT event = ArmProtocolNotify(&kFirst, TPL_CALLBACK, &IgnoreNotify, &context, &registration);
    EXPECT_EQ(event, c.Armed ? &EventToken : nullptr) << c.What;
    if (c.Armed) EXPECT_EQ(registration, &RegisterResult) << c.What;
    EXPECT_EQ(Calls, c.Calls) << c.What;
  }
}

// With the foundation's own event and protocol services: the notify runs
// once when armed, then once per installation of the protocol.
struct ArrivalLog {
  VOID* Registration = nullptr;
  int Notifies = 0;
  std::vector<EFI_HANDLE> Found;  // handles the registration reported
};
// Drains the registration: each call has room for one handle, and the loop ends at the first
// error, when no new handle is left.
VOID EFIAPI CollectArrivals(EFI_EVENT, VOID* context) {
  auto& log = *static_cast<ArrivalLog*>(context);
  ++log.Notifies;
  for (;;) {
    EFI_HANDLE handle = nullptr;
    // LocateHandle may write the size back, so it is set again in each round.
    UINTN size = sizeof(handle);
    if (EFI_ERROR(BootServices->LocateHandle(ByRegisterNotify, nullptr, log.Registration, &size, &handle))) break;
    log.Found.push_back(handle);
  }
}

TEST(ArmProtocolNotifyWithTheFoundation, NotifiesAtOnceAndOnEveryLaterInstallation) {
  auto boot = BootFoundation();
  EFI_GUID protocol = kFirst;
  // Static, so the interface pointers given to the protocol database stay valid after the test
  // body returns.
  static int first, second;
  EFI_HANDLE early = nullptr;
  ASSERT_EQ(BootServices->InstallProtocolInterface(&early, &protocol, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);

  ArrivalLog log;
  EFI_EVENT event = ArmProtocolNotify(&kFirst, TPL_CALLBACK, &CollectArrivals, &log, &log.Registration);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(log.Registration, nullptr);
  EXPECT_EQ(log.Notifies, 1) << "signalled once when armed";

  EFI_HANDLE late = nullptr;
  ASSERT_EQ(BootServices->InstallProtocolInterface(&late, &protocol, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  // Checked right after the install returns, so the notification must have run by then.
  EXPECT_EQ(log.Notifies, 2);
  ASSERT_FALSE(log.Found.empty());
  EXPECT_EQ(log.Found.back(), late);
  // The event's context points at log on this stack frame, so the event is closed before log goes
  // away.
  EXPECT_EQ(BootServices->CloseEvent(event), EFI_SUCCESS);
}

}  // namespace
