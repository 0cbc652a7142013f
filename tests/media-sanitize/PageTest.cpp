// The pages: form 1's device list and the reset record at each
// PageBuildTrigger, form 2's questions per device capability and choice.
#include <cstring>

#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Globals.h"
#include "drivers/media-sanitize/IfrBuffer.h"

using namespace sanitize;

// Has the driver build its two forms and compares the resulting opcodes, strings and stored record
// with expected values. Devices are added to the storage double first, then StartDriver runs, and
// TriggerPageBuild fills form 1 and resets the 193-byte record; a Callback with a device entry's
// id then builds form 2 for that device. The checks rest on one slot rule: a device's index is
// added both to a question's base id and to its base offset in the record, so device 1 has its
// method at byte 2.
TEST_F(SanitizeTest, WithoutDevicesFormOneIsEmptyAndTheRecordAllZero) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  FormContents form = Form(kDeviceListForm);
  ASSERT_TRUE(form.FoundLabels);
  EXPECT_TRUE(form.Opcodes.empty());
  Bytes stored = StoredSetup();
  ASSERT_EQ(stored.size(), 193u);
  EXPECT_EQ(stored, Bytes(193, 0));
  EXPECT_EQ(Vars.Get(kVarstoreGuid, kVarstoreName)->Attributes, 2u);  // boot-service access only
}

TEST_F(SanitizeTest, EachDeviceGetsAnEntryAndAFreshNameString) {
  Storage.AddDevice("Disk A", nullptr);
  // Longer than 79 characters, with non-ASCII characters and a NUL.
  SanitizeDeviceRecord* b = Storage.AddDevice("", nullptr);
  // The first character is 0x141, whose low byte 0x41 is 'A'; that is why the expected name starts
  // with that letter. All 80 characters are filled without a terminator, so the cut at 79 must
  // come from the driver.
  for (int i = 0; i < 80; ++i) b->Name[i] = static_cast<CHAR16>(i == 0 ? 0x141 : 'a' + i % 26);
  // The NUL at index 3 ends the name early, leaving "Dis".
  Storage.AddDevice("Disk C", nullptr)->Name[3] = 0;
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  FormContents form = Form(kDeviceListForm);
  ASSERT_EQ(form.Questions.size(), 3u);
  std::u16string longName = u"A";
  for (int i = 1; i < 79; ++i) longName += static_cast<char16_t>('a' + i % 26);
  const std::u16string expected[] = {u"Disk A", longName, u"Dis"};
  for (UINT16 n = 0; n < 3; ++n) {
    const ShownQuestion& q = form.Questions[n];
    EXPECT_EQ(q.Opcode, EFI_IFR_REF_OP);
    EXPECT_EQ(q.QuestionId, kQuestionDeviceEntry + n);
    EXPECT_EQ(q.Flags, EFI_IFR_FLAG_CALLBACK);
    EXPECT_EQ(Storage.Records[n]->NameStringId, q.Prompt);
    EXPECT_EQ(Storage.Records[n]->NamePromptId, kStrDeviceName);
    EXPECT_EQ(Storage.Records[n]->NameHelpId, kStrDeviceHelp);
    EXPECT_EQ(StringOf(q.Prompt), expected[n]);
  }
  // The device entry opcode, byte for byte.
  const UINT8 ref[] = {0x0F, 15, UINT8(form.Questions[0].Prompt), UINT8(form.Questions[0].Prompt >> 8), 6, 0,
                       0xAD, 0x28, 0, 0, 0, 0, 0x04, 2, 0};
  // The prompt bytes are taken from the built form because string ids are handed out at run time;
  // the other bytes are fixed.
  EXPECT_EQ(form.Opcodes[0], Bytes(ref, ref + sizeof(ref)));
  Bytes stored = StoredSetup();
  ASSERT_EQ(stored.size(), 193u);
  EXPECT_EQ(stored[0], 1);
  // The method of slot n is byte 1 + n. Three devices fill bytes 1 to 3 with the default, and byte
  // 4, the slot of an absent fourth device, stays zero.
  EXPECT_EQ(stored[1], kMethodClear);
  EXPECT_EQ(stored[3], kMethodClear);
  EXPECT_EQ(stored[4], 0);

  // A second build replaces the entries and creates new strings.
  UINT16 before = Storage.Records[0]->NameStringId;
  TriggerPageBuild();
  FormContents again = Form(kDeviceListForm);
  ASSERT_EQ(again.Questions.size(), 3u);
  // The id must change although the text stays the same, so code that holds a name id across a
  // page build would hold an outdated one.
  EXPECT_NE(Storage.Records[0]->NameStringId, before);
  EXPECT_EQ(StringOf(Storage.Records[0]->NameStringId), u"Disk A");
}

TEST_F(SanitizeTest, OnlyTheFirstThirtyTwoDevicesAreOffered) {
  // One device more than the limit. Its entry would take id 10413 + 32 = 10445 and its method byte
  // 33, both of which belong to other questions; the checks below show that neither is used.
  for (int n = 0; n < 33; ++n) Storage.AddDevice("Disk " + std::to_string(n), nullptr);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  FormContents form = Form(kDeviceListForm);
  ASSERT_EQ(form.Questions.size(), kMaxDevices);
  EXPECT_EQ(form.Questions.back().QuestionId, kQuestionDeviceEntry + 31);  // never 10445, a Method Type id
  Bytes stored = StoredSetup();
  ASSERT_EQ(stored.size(), 193u);
  for (UINTN i = 0; i < kMaxDevices; ++i) EXPECT_EQ(stored[1 + i], kMethodClear) << i;
  EXPECT_EQ(stored[33], 0) << "the Command Type of slot 0 stays untouched";
}

// The flags are copied straight into the device record, and the vectors hold what form 2 must then
// show. The ids in Questions are those of slot 0; the test adds or subtracts the slot itself.
struct Capabilities {
  const char* Name;
  UINT8 Sanitize, Crypto, Block, Overwrite, SecureErase, Format, FormatCrypto, Opal;
  std::vector<UINT8> CommandOptions;
  std::vector<UINT16> Questions;  // first ids of the present questions, in order
  std::vector<UINT8> SanitizeOptions;
};

class DeviceFormTest : public SanitizeTest, public ::testing::WithParamInterface<Capabilities> {};

TEST_P(DeviceFormTest, QuestionsFollowTheDeviceCapabilities) {
  const Capabilities& c = GetParam();
  Storage.AddDevice("first", nullptr);
  // The second device is the one shown, because with slot 0 a forgotten index in an id or offset
  // would go unnoticed.
  SanitizeDeviceRecord* r = Storage.AddDevice("shown", nullptr);
  r->SupportsSanitize = c.Sanitize;
  r->SanitizeSupportsCrypto = c.Crypto;
  r->SanitizeSupportsBlock = c.Block;
  r->SanitizeSupportsOverwrite = c.Overwrite;
  r->SupportsSecureErase = c.SecureErase;
  r->SupportsFormat = c.Format;
  r->FormatSupportsCrypto = c.FormatCrypto;
  r->SupportsOpal = c.Opal;
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  ASSERT_EQ(Callback(kQuestionDeviceEntry + 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Driver.ShownRecord, r);
  FormContents form = Form(kDeviceForm);
  std::vector<UINT16> firsts;
  for (auto& q : form.Questions) {
    if (q.Opcode != EFI_IFR_ONE_OF_OP) continue;
    // Every per-device question names slot 1 through its id and offset.
    UINT16 first = static_cast<UINT16>(q.QuestionId - 1);
    firsts.push_back(first);
    EXPECT_EQ(q.Flags, EFI_IFR_FLAG_CALLBACK | EFI_IFR_FLAG_RESET_REQUIRED);
    // The comparison yields 0 or 1 and so switches the expected flag. It is 0 only for Sanitize
    // Method on a device without crypto: that list starts at 15 instead of 14, and its first
    // option must not be marked as the default.
    EXPECT_EQ(q.Options.front().second, kOptionDefaults * (first != kQuestionSanitizeMethod || c.Crypto))
        << "default option of " << first;
    for (size_t o = 1; o < q.Options.size(); ++o) EXPECT_EQ(q.Options[o].second, 0);
  }
  EXPECT_EQ(firsts, c.Questions);
  std::vector<UINT8> commands;
  // Find is used without a null check because every parameter set expects the Command Type
  // question, even the plain disk with its single option 4.
  for (auto& o : form.Find(kQuestionCommandType + 1)->Options) commands.push_back(o.first);
  EXPECT_EQ(commands, c.CommandOptions);
  // The question is absent on devices without sanitize support; the comparison of firsts above has
  // already caught a wrong absence.
  if (const ShownQuestion* q = form.Find(kQuestionSanitizeMethod + 1)) {
    std::vector<UINT8> values;
    for (auto& o : q->Options) values.push_back(o.first);
    EXPECT_EQ(values, c.SanitizeOptions);
    // Sanitize Method bytes start at 129 in the record, so slot 1 is at 130.
    EXPECT_EQ(q->VarOffset, 129 + 1);
  }
  // The page ends with a blank line and the start action.
  const ShownQuestion& start = form.Questions.back();
  EXPECT_EQ(start.Opcode, EFI_IFR_ACTION_OP);
  EXPECT_EQ(start.QuestionId, kQuestionStart);
  const UINT8 action[] = {0x0C, 15, 36, 0, 37, 0, 0x8D, 0x29, 0, 0, 0, 0, 0x14, 0, 0};
  EXPECT_EQ(form.Opcodes.back(), Bytes(action, action + sizeof(action)));
}

// Option 4 is in every set, and each capability adds its own command: Sanitize 5, Secure Erase 8,
// Format 6 and Opal 7. The vectors list them in the order emitted, which is not numeric: 8 comes
// before 6. A device that can only format thus expects 4, 6 and the Secure Setting question.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, DeviceFormTest,
    ::testing::Values(
        Capabilities{"PlainDisk", 0, 0, 0, 0, 0, 0, 0, 0, {4}, {kQuestionMethodType, kQuestionCommandType}, {}},
        Capabilities{"Everything", 1, 1, 1, 1, 1, 1, 1, 1, {4, 5, 8, 6, 7},
                     {kQuestionMethodType, kQuestionCommandType, kQuestionSecureSetting, kQuestionPasswordType,
                      kQuestionEraseMode, kQuestionSanitizeMethod},
                     {14, 15, 16}},
        Capabilities{"SanitizeWithoutCrypto", 1, 0, 1, 1, 0, 0, 0, 0, {4, 5},
                     {kQuestionMethodType, kQuestionCommandType, kQuestionSanitizeMethod}, {15, 16}},
        Capabilities{"FormatOnly", 0, 0, 0, 0, 0, 1, 0, 0, {4, 6},
                     {kQuestionMethodType, kQuestionCommandType, kQuestionSecureSetting}, {}},
        Capabilities{"SecureEraseAndOpal", 0, 0, 0, 0, 1, 0, 0, 1, {4, 8, 7},
                     {kQuestionMethodType, kQuestionCommandType, kQuestionPasswordType, kQuestionEraseMode}, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SanitizeTest, VisibilityFollowsMethodAndCommandChoices) {
  SanitizeDeviceRecord* r = Storage.AddDevice("all", nullptr);
  r->SupportsSanitize = r->SanitizeSupportsCrypto = r->SanitizeSupportsBlock = 1;
  r->SupportsSecureErase = r->SupportsFormat = r->FormatSupportsCrypto = r->SupportsOpal = 1;
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  Browser.BrowserData = StoredSetup();
  ASSERT_EQ(Callback(kQuestionDeviceEntry, 0), EFI_SUCCESS);
  FormContents form = Form(kDeviceForm);
  struct Case {
    UINT8 Method, Command;
    bool CommandType, SecureSetting, Password, EraseMode, SanitizeMethod;
  };
  // With Clear, everything but Method Type is hidden. With Purge, Command Type appears, and the
  // chosen command decides which further questions follow it.
  const Case cases[] = {
      {kMethodClear, 0, false, false, false, false, false},
      {kMethodPurge, kCommandNone, true, false, false, false, false},
      {kMethodPurge, kCommandSanitize, true, false, false, false, true},
      {kMethodPurge, kCommandSecureErase, true, false, true, true, false},
      {kMethodPurge, kCommandFormat, true, true, false, false, false},
      {kMethodPurge, kCommandOpal, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Bytes 1 and 33 are the method and command of slot 0. The form is built once and only these
    // values change, so visibility has to come from the conditions inside the form and not from a
    // rebuild.
    Browser.BrowserData[1] = c.Method;
    Browser.BrowserData[33] = c.Command;
    SCOPED_TRACE(testing::Message() << "method " << int(c.Method) << " command " << int(c.Command));
    EXPECT_TRUE(Visible(form, kQuestionMethodType));
    EXPECT_EQ(Visible(form, kQuestionCommandType), c.CommandType);
    EXPECT_EQ(Visible(form, kQuestionSecureSetting), c.SecureSetting);
    EXPECT_EQ(Visible(form, kQuestionPasswordType), c.Password);
    EXPECT_EQ(Visible(form, kQuestionEraseMode), c.EraseMode);
    EXPECT_EQ(Visible(form, kQuestionSanitizeMethod), c.SanitizeMethod);
  }
  // Byte for byte: Method Type's one-of and its default option, and the
  // suppress-if that opens Command Type (slot 0).
  const Bytes oneOf = {0x05, 0x91, 7, 0, 10, 0, 0xCD, 0x28, 0x92, 0x29, 1, 0, 0x14, 0, 0, 0, 0};
  const Bytes option = {0x09, 7, 8, 0, 0x30, 0, 2};
  const Bytes suppress = {0x0A, 0x82};
  const Bytes equal = {0x12, 6, 0xCD, 0x28, 2, 0};
  ASSERT_GE(form.Opcodes.size(), 9u);
  // Opcodes 0 and 1 are the name text and the blank line, so Method Type starts at index 2.
  EXPECT_EQ(form.Opcodes[2], oneOf);
  EXPECT_EQ(form.Opcodes[3], option);
  EXPECT_EQ(form.Opcodes[6], suppress);
  EXPECT_EQ(form.Opcodes[7], equal);
  // The conditions of Secure Erase Setting, in the order emitted.
  std::vector<std::pair<UINT16, UINT16>> hidden = form.Find(kQuestionSecureSetting)->HiddenWhen;
  std::vector<std::pair<UINT16, UINT16>> expected = {
      {kQuestionMethodType, 2}, {kQuestionCommandType, 4}, {kQuestionCommandType, 5},
      {kQuestionCommandType, 8}, {kQuestionCommandType, 7}};
  // A match with any one pair hides the question. Method 2 hides it, and so does each command
  // except 6, which is why it is visible for Format alone. The comparison also fixes the order of
  // the conditions.
  EXPECT_EQ(hidden, expected);
}

TEST_F(SanitizeTest, DeviceFormShowsTheNameAndKeepsLabelsTwentyOneBytes) {
  Storage.AddDevice("Only disk", nullptr);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  // An index past the end selects the last device.
  ASSERT_EQ(Callback(kQuestionDeviceEntry + 5, 0), EFI_SUCCESS);
  EXPECT_EQ(Driver.ShownRecord, Storage.Records[0].get());
  // Only the record is limited to the last device; the index keeps the requested 5. Code that uses
  // both must not assume that they name the same slot.
  EXPECT_EQ(Driver.ShownIndex, 5);
  FormContents form = Form(kDeviceForm);
  ASSERT_GE(form.Opcodes.size(), 2u);
  UINT16 name = Storage.Records[0]->NameStringId;
  const UINT8 text[] = {0x03, 8, 5, 0, 6, 0, UINT8(name), UINT8(name >> 8)};
  EXPECT_EQ(form.Opcodes[0], Bytes(text, text + 8));
  const UINT8 blank[] = {0x02, 7, 41, 0, 41, 0, 0};
  EXPECT_EQ(form.Opcodes[1], Bytes(blank, blank + 7));
  // Rebuilding form 2 again still finds both labels (they are matched
  // byte for byte, 21 bytes each).
  ASSERT_EQ(Callback(kQuestionDeviceEntry, 0), EFI_SUCCESS);
  FormContents again = Form(kDeviceForm);
  EXPECT_TRUE(again.FoundLabels);
  // Built for index 0 this time, so Method Type is back at its base id and at offset 1 + 0.
  EXPECT_EQ(again.Find(kQuestionMethodType)->VarOffset, 1);
  EXPECT_EQ(again.Opcodes.size(), form.Opcodes.size());
  ASSERT_EQ(Callback(kQuestionDeviceEntry + 5, 0), EFI_SUCCESS);
  // This repeats the first request, index 5, so the two forms can be compared byte for byte; the
  // build for index 0 above is compared by opcode count only.
  EXPECT_EQ(Form(kDeviceForm).Opcodes, form.Opcodes) << "a rebuild replaces, never adds";
}
