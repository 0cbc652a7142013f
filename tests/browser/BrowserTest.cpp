// The browser against a small driver: rendering with suppress-if and
// gray-out, references between forms, one-of changes through Callback,
// values loaded with ExtractConfig and saved with RouteConfig, and forms
// the driver rebuilds during a callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Forms.h"
#include "PackageList.h"
#include "Strings.h"
#include "common/TestBoot.h"
#include "platform/browser/Browser.h"
#include "platform/hii/ConfigString.h"
#include "platform/hii/HiiServices.h"
#include "support/Library.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID kFormSet = {0xc25f2b5f, 0x9a82, 0x4e3b, {0x8a, 0xf9, 0xe6, 0x27, 0xe7, 0xab, 0x36, 0x73}};
constexpr EFI_GUID kStoreGuid = {0xc101c711, 0x14fa, 0x4c94, {0x84, 0xd0, 0x0f, 0xde, 0xbc, 0xdd, 0x60, 0x1f}};

// Form 1: a device entry (reference with callback), a hidden one, a grayed
// one. Form 2: Method (one-of, byte 0), Command (one-of, byte 1) shown only
// when Method is 3, a checkbox (byte 2) and an action.
constexpr const char* kForms = R"(
formset guid=c25f2b5f-9a82-4e3b-8af9-e627e7ab3673 title=1 help=2 {
  varstore guid=c101c711-14fa-4c94-84d0-0fdebcdd601f id=0x2992 size=4 name=TestSetup
  varstore guid=c101c711-14fa-4c94-84d0-0fdebcdd6020 id=0x2993 size=32 name=TextSetup
  form id=1 title=1 {
    subtitle prompt=2
    ref prompt=3 help=2 qid=100 form=2 flags=callback
    suppressif {
      true
      ref prompt=12 help=2 qid=101 form=2
    }
    grayoutif {
      true
      ref prompt=13 help=2 qid=102 form=2
    }
    label number=0x10
    label number=0x11
  }
  form id=2 title=4 {
    oneof prompt=5 help=6 qid=200 varid=0x2992 offset=0 flags=callback {
      option text=7 value=2 flags=default|default-mfg
      option text=8 value=3
    }
    suppressif {
      eq-id-val qid=200 value=2
      oneof prompt=9 help=6 qid=201 varid=0x2992 offset=1 flags=callback {
        option text=10 value=4 flags=default
        option text=11 value=5
      }
    }
    checkbox prompt=14 help=6 qid=202 varid=0x2992 offset=2
    action prompt=15 help=6 qid=300 flags=callback
  }
  form id=3 title=4 {
    string prompt=17 help=6 qid=203 varid=0x2993 offset=0 max=6 flags=callback
    password prompt=18 help=6 qid=204 varid=0x2993 offset=12 max=8 flags=callback
  }
})";

constexpr const char* kStrings = R"(language en-US
1 "Media Sanitization"
2 "Pick a drive"
3 "Disk 0"
4 "Device"
5 "Method Type"
6 "Help"
7 "Clear"
8 "Purge"
9 "Command Type"
10 "None"
11 "Sanitize"
12 "Hidden Disk"
13 "Grayed Disk"
14 "Verify"
15 "Start"
16 "Added Disk"
17 "Owner"
18 "Password"
)";

struct Driver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  EFI_HANDLE Handle = nullptr;
  EFI_HII_HANDLE Hii = nullptr;
  UINT8 Store[4] = {3, 5, 1, 0};  // what ExtractConfig reports for TestSetup
  UINT8 TextStore[32] = {};       // and for TextSetup
  std::vector<std::pair<EFI_QUESTION_ID, UINT64>> Changing;
  std::vector<std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>> Actions;
  std::u16string Routed;
  bool RefuseCommand = false;
  bool AddEntryOnAction = false;
  bool BumpCommandFromCallback = false;
};
Driver* TheDriver;

// Which of the two stores a request names (by the last GUID byte).
bool IsText(const CHAR16* request) { return std::u16string_view(request).find(u"dd6020&") != std::u16string_view::npos; }

EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING request, EFI_STRING* progress,
                          EFI_STRING* results) {
  const CHAR16* stop = nullptr;
  bool text = IsText(request);
  EFI_STATUS s = BlockToConfigString(request, text ? TheDriver->TextStore : TheDriver->Store,
                                     text ? sizeof TheDriver->TextStore : sizeof TheDriver->Store, results, &stop);
  *progress = const_cast<EFI_STRING>(stop);
  return s;
}

EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING configuration, EFI_STRING* progress) {
  TheDriver->Routed += configuration;
  bool text = IsText(configuration);
  UINTN size = text ? sizeof TheDriver->TextStore : sizeof TheDriver->Store;
  const CHAR16* stop = nullptr;
  EFI_STATUS s = ConfigToBlockString(configuration, text ? TheDriver->TextStore : TheDriver->Store, &size, &stop);
  *progress = const_cast<EFI_STRING>(stop);
  return s;
}

void AddEntry() {
  // Rebuilds form 1 between its labels, as a driver's page builder does.
  std::vector<uint8_t> list(1 << 16);
  UINTN size = list.size();
  ASSERT_EQ(HiiDatabaseInstance.ExportPackageLists(&HiiDatabaseInstance, TheDriver->Hii, &size,
                                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())),
            EFI_SUCCESS);
  std::string forms = kForms;
  forms.replace(forms.find("    label number=0x10\n"), 0, "    ref prompt=16 help=2 qid=103 form=2\n");
  auto updated = hiipack::BuildPackageList({}, {hiipack::CompileForms(forms, "u.forms")});
  ASSERT_EQ(HiiDatabaseInstance.UpdatePackageList(&HiiDatabaseInstance, TheDriver->Hii,
                                                  reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(updated.data())),
            EFI_SUCCESS);
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION action, EFI_QUESTION_ID qid,
                           UINT8 type, EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST*) {
  TheDriver->Actions.emplace_back(action, qid);
  if (action != EFI_BROWSER_ACTION_CHANGING) return EFI_UNSUPPORTED;
  TheDriver->Changing.emplace_back(qid, type == EFI_IFR_TYPE_NUM_SIZE_8 ? value->u8 : 0);
  if (qid == 201 && TheDriver->RefuseCommand) return EFI_ACCESS_DENIED;
  if (qid == 300 && TheDriver->AddEntryOnAction) AddEntry();
  if (qid == 200 && TheDriver->BumpCommandFromCallback) {
    // Reads the browser's values and writes one back, as drivers do.
    UINTN size = 0;
    EXPECT_EQ(FormBrowserInstance.BrowserCallback(&FormBrowserInstance, &size, nullptr, TRUE, &kStoreGuid,
                                                  u"TestSetup"),
              EFI_BUFFER_TOO_SMALL);
    std::u16string results(size / 2, 0);
    EXPECT_EQ(FormBrowserInstance.BrowserCallback(&FormBrowserInstance, &size, results.data(), TRUE, &kStoreGuid,
                                                  u"TestSetup"),
              EFI_SUCCESS);
    EXPECT_EQ(std::u16string(results.c_str()).substr(0, 23), u"OFFSET=0&WIDTH=4&VALUE=");
    std::u16string set = u"OFFSET=1&WIDTH=1&VALUE=05";
    EXPECT_EQ(FormBrowserInstance.BrowserCallback(&FormBrowserInstance, &size, set.data(), FALSE, &kStoreGuid,
                                                  u"TestSetup"),
              EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

class BrowserTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    EFI_HANDLE services = nullptr;
    ASSERT_EQ(StartHiiServices(&services), EFI_SUCCESS);
    ASSERT_EQ(StartFormBrowser([](const CHAR16* s, VOID* ctx) { static_cast<std::vector<std::u16string>*>(ctx)->push_back(s); },
                               &Screens),
              EFI_SUCCESS);
    TheDriver = &D;
    D.Access = {Extract, Route, Callback};
    static struct {
      VENDOR_DEVICE_PATH Vendor;
      EFI_DEVICE_PATH_PROTOCOL End;
    } path = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}}, kFormSet},
              {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    EFI_GUID dp = EFI_DEVICE_PATH_PROTOCOL_GUID;
    EFI_GUID access = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
    ASSERT_EQ(LibBootServices->InstallMultipleProtocolInterfaces(&D.Handle, &dp, &path, &access, &D.Access, nullptr),
              EFI_SUCCESS);
    auto list = hiipack::BuildPackageList(
        {0x609c6cae, 0xc55e, 0x4dba, {0xba, 0xae, 0xff, 0xf0, 0x21, 0xea, 0xe1, 0x96}},
        {hiipack::CompileForms(kForms, "t.forms"),
         hiipack::EncodeStringPackage(hiipack::ParseStringSource(kStrings, "t.strings"))});
    ASSERT_EQ(HiiDatabaseInstance.NewPackageList(&HiiDatabaseInstance,
                                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), D.Handle,
                                                 &D.Hii),
              EFI_SUCCESS);
  }
  void TearDown() override {
    ClearBrowserKeys();
    TheDriver = nullptr;
  }
  EFI_STATUS Send(const char* keys, EFI_FORM_ID form = 0) {
    EXPECT_EQ(QueueBrowserKeys(keys), EFI_SUCCESS);
    EFI_GUID guid = kFormSet;
    return FormBrowserInstance.SendForm(&FormBrowserInstance, &D.Hii, 1, &guid, form, nullptr, nullptr);
  }
  static bool Has(const std::u16string& screen, const std::u16string& text) {
    return screen.find(text) != std::u16string::npos;
  }
  Driver D;
  std::vector<std::u16string> Screens;
};

TEST_F(BrowserTest, FirstFormShowsWhatItsConditionsAllow) {
  ASSERT_EQ(Send(""), EFI_SUCCESS);
  ASSERT_EQ(Screens.size(), 1u);
  const std::u16string& s = Screens[0];
  EXPECT_TRUE(Has(s, u"== Media Sanitization ==")) << std::string(s.begin(), s.end());
  EXPECT_TRUE(Has(s, u"  Pick a drive\r\n"));
  EXPECT_TRUE(Has(s, u"> Disk 0 >"));             // the cursor starts on the first selectable item
  EXPECT_FALSE(Has(s, u"Hidden Disk"));           // suppressed
  EXPECT_TRUE(Has(s, u"  Grayed Disk > (locked)"));  // grayed out: shown, not selectable
}

TEST_F(BrowserTest, ReferencesCallTheDriverAndOpenTheirForm) {
  ASSERT_EQ(Send("enter esc down"), EFI_SUCCESS);
  ASSERT_GE(Screens.size(), 3u);
  ASSERT_FALSE(D.Changing.empty());
  EXPECT_EQ(D.Changing[0].first, 100);
  const std::u16string& device = Screens[1];
  EXPECT_TRUE(Has(device, u"== Device =="));
  // Values came from ExtractConfig: Method 3 (Purge), Command 5 (Sanitize).
  EXPECT_TRUE(Has(device, u"> Method Type")) << std::string(device.begin(), device.end());
  EXPECT_TRUE(Has(device, u"[Purge]"));
  EXPECT_TRUE(Has(device, u"Command Type"));
  EXPECT_TRUE(Has(device, u"[Sanitize]"));
  EXPECT_TRUE(Has(device, u"Verify"));
  EXPECT_TRUE(Has(device, u"[X]"));
  // Esc went back to form 1; the extra "down" found only the one selectable entry.
  EXPECT_TRUE(Has(Screens[2], u"== Media Sanitization =="));
  EXPECT_TRUE(Has(Screens.back(), u"> Disk 0"));
}

TEST_F(BrowserTest, OneOfChangesGoThroughCallbackAndDriveSuppressIf) {
  // Method Purge -> Clear: Command Type disappears; back to Purge: it returns.
  ASSERT_EQ(Send("enter enter enter"), EFI_SUCCESS);
  ASSERT_GE(Screens.size(), 4u);
  EXPECT_TRUE(Has(Screens[2], u"[Clear]"));
  EXPECT_FALSE(Has(Screens[2], u"Command Type"));
  EXPECT_TRUE(Has(Screens[3], u"[Purge]"));
  EXPECT_TRUE(Has(Screens[3], u"Command Type"));
  std::vector<std::pair<EFI_QUESTION_ID, UINT64>> expected = {{100, 0}, {200, 2}, {200, 3}};
  EXPECT_EQ(D.Changing, expected);
}

TEST_F(BrowserTest, ARefusedChangeKeepsTheOldValue) {
  D.RefuseCommand = true;
  ASSERT_EQ(Send("enter down enter"), EFI_SUCCESS);
  EXPECT_TRUE(Has(Screens.back(), u"[Sanitize]"));
  EXPECT_EQ(D.Changing.back(), (std::pair<EFI_QUESTION_ID, UINT64>{201, 4}));
}

TEST_F(BrowserTest, DriverSeesAndSetsBrowserValuesDuringItsCallback) {
  D.Store[1] = 4;  // Command None
  D.BumpCommandFromCallback = true;
  ASSERT_EQ(Send("enter enter enter"), EFI_SUCCESS);
  // The callback on Method wrote Command = 5 through BrowserCallback.
  EXPECT_TRUE(Has(Screens.back(), u"[Sanitize]"));
}

TEST_F(BrowserTest, F10SavesThroughRouteConfig) {
  ASSERT_EQ(Send("enter enter down enter f10"), EFI_SUCCESS);
  // Method -> Clear (2); Command is hidden now, so one down reaches the
  // checkbox, which Enter clears.
  EXPECT_EQ(D.Store[0], 2);
  EXPECT_EQ(D.Store[2], 0);
  EXPECT_NE(D.Routed.find(u"GUID=11c701c1fa14944c84d00fdebcdd601f&NAME="), std::u16string::npos)
      << std::string(D.Routed.begin(), D.Routed.end());
  EXPECT_NE(D.Routed.find(u"&OFFSET=0&WIDTH=4&VALUE=00000502"), std::u16string::npos)
      << std::string(D.Routed.begin(), D.Routed.end());
}

TEST_F(BrowserTest, FormsRebuiltDuringACallbackShowAtOnce) {
  D.AddEntryOnAction = true;
  // Form 2: down twice to the checkbox, once more to Start; Enter runs it;
  // Esc back to form 1, which now lists the added entry.
  ASSERT_EQ(Send("enter down down down enter esc"), EFI_SUCCESS);
  EXPECT_EQ(D.Changing.back().first, 300);
  EXPECT_TRUE(Has(Screens.back(), u"Added Disk"));
  EXPECT_FALSE(Has(Screens[0], u"Added Disk"));
}

TEST_F(BrowserTest, TypedStringsAreStoredAndPasswordsNeverShown) {
  // Form 3: type into the string (too long: cut at 6), correct with
  // backspace; type a password; cancel a second password with Esc; save.
  ASSERT_EQ(Send("enter text:Aliceandbob backspace text:x enter down enter text:hunter2 enter enter text:zzz esc f10", 3),
            EFI_SUCCESS);
  const std::u16string& last = Screens.back();
  EXPECT_TRUE(Has(last, u"[Alicex]")) << std::string(last.begin(), last.end());
  EXPECT_TRUE(Has(last, u"[********]"));
  for (const auto& screen : Screens) {
    EXPECT_FALSE(Has(screen, u"hunter")) << "a password reached the screen";
    EXPECT_FALSE(Has(screen, u"zzz"));
  }
  // The driver heard both, each as a string of the package.
  ASSERT_GE(D.Changing.size(), 2u);
  EXPECT_EQ(D.Changing[0].first, 203);
  EXPECT_EQ(D.Changing[1].first, 204);
  // The TextSetup store went to the driver: "Alicex" then the password.
  size_t text = D.Routed.find(u"GUID=11c701c1fa14944c84d00fdebcdd6020");
  ASSERT_NE(text, std::u16string::npos) << std::string(D.Routed.begin(), D.Routed.end());
  // 32 bytes, last byte first: the password's 'h' (0x68) sits at offset 12.
  EXPECT_NE(D.Routed.find(u"0068" u"0078", text), std::u16string::npos);
}

TEST_F(BrowserTest, DriverHearsFormsOpenAndCloseAndTheSubmit) {
  ASSERT_EQ(Send("enter f10 esc"), EFI_SUCCESS);
  using A = std::pair<EFI_BROWSER_ACTION, EFI_QUESTION_ID>;
  const std::vector<A> expected = {
      {EFI_BROWSER_ACTION_FORM_OPEN, 100},  {EFI_BROWSER_ACTION_CHANGING, 100},   // Disk 0 chosen
      {EFI_BROWSER_ACTION_FORM_CLOSE, 100}, {EFI_BROWSER_ACTION_FORM_OPEN, 200},  // form 2 opens
      {EFI_BROWSER_ACTION_FORM_OPEN, 201},  {EFI_BROWSER_ACTION_FORM_OPEN, 300},
      {EFI_BROWSER_ACTION_SUBMITTED, 200},  {EFI_BROWSER_ACTION_SUBMITTED, 201},  // F10 saved
      {EFI_BROWSER_ACTION_SUBMITTED, 300},  {EFI_BROWSER_ACTION_FORM_CLOSE, 200}, // Esc back to form 1
      {EFI_BROWSER_ACTION_FORM_CLOSE, 201}, {EFI_BROWSER_ACTION_FORM_CLOSE, 300},
      {EFI_BROWSER_ACTION_FORM_OPEN, 100},  {EFI_BROWSER_ACTION_FORM_CLOSE, 100},  // no keys left: the browser ends
  };
  EXPECT_EQ(D.Actions, expected);
}

TEST_F(BrowserTest, F9LoadsTheDefaultsOfTheFormsAndOfTheDriver) {
  // Loaded: Method Purge, Command Sanitize, checkbox set. The IFR defaults:
  // Method Clear (Command hidden then, its default None), checkbox clear.
  ASSERT_EQ(Send("enter f9", 0), EFI_SUCCESS);
  const std::u16string& s = Screens.back();
  EXPECT_TRUE(Has(s, u"[Clear]")) << std::string(s.begin(), s.end());
  EXPECT_TRUE(Has(s, u"[ ]"));
  // The driver heard DEFAULT_STANDARD for its callback questions.
  bool asked = false;
  for (const auto& [action, qid] : D.Actions) asked = asked || (action == EFI_BROWSER_ACTION_DEFAULT_STANDARD && qid == 200);
  EXPECT_TRUE(asked);
}

TEST_F(BrowserTest, KeyScriptsNameKnownKeysOnly) {
  EFI_INPUT_KEY keys[8];
  UINTN count = 0;
  EXPECT_EQ(ParseKeyScript("up Down ENTER text:ab esc", keys, 8, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 6u);
  EXPECT_EQ(keys[0].ScanCode, SCAN_UP);
  EXPECT_EQ(keys[2].UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(keys[3].UnicodeChar, u'a');
  EXPECT_EQ(keys[5].ScanCode, SCAN_ESC);
  EXPECT_EQ(ParseKeyScript("up sideways", keys, 8, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ParseKeyScript("up up up", keys, 2, &count), EFI_BUFFER_TOO_SMALL);
  // Outside SendForm there is no form data to hand out.
  UINTN size = 0;
  EXPECT_EQ(FormBrowserInstance.BrowserCallback(&FormBrowserInstance, &size, nullptr, TRUE, &kStoreGuid, u"TestSetup"),
            EFI_NOT_FOUND);
}

}  // namespace
