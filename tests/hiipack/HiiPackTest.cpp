// The generator's output is read by the HII database and by browsers that
// walk raw bytes, so the tests pin the exact encodings and the errors a
// person writing sources will meet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Dump.h"
#include "Forms.h"
#include "PackageList.h"
#include "Strings.h"
#include "uefi/hii/Ifr.h"
#include "uefi/hii/StringPackage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the message of the SourceError, or an empty string if the source was accepted. The
// expected messages are not empty, so a missing error fails the search. Exceptions of other types
// pass through and fail the test.
std::string ErrorOf(void (*fn)(const std::string&), const std::string& text) {
  try {
    fn(text);
  } catch (const hiipack::SourceError& e) {
    return e.what();
  }
  return "";
}

// Drops the result so that both compilers fit the one signature ErrorOf takes. The file name given
// here is what the expected messages start with, as in "s.strings:2:".
void CompileStrings(const std::string& text) { (void)hiipack::ParseStringSource(text, "s.strings"); }
void CompileFormsText(const std::string& text) { (void)hiipack::CompileForms(text, "f.forms"); }

TEST(HiiPackStrings, GapsBecomeSkipBlocksAndTextIsUcs2) {
  auto source = hiipack::ParseStringSource(
      "# sample\nlanguage ru-RU\nlanguage-name 1\n1 \"Русский\"\n2 \"a\\r\\n\\\"b\\\"\"\n300 \"\\u4E2D\"\n",
      "ru.strings");
  Bytes pkg = hiipack::EncodeStringPackage(source);
  // Makes sure the fixed offsets read below, up to the language code at 46 to 51, lie inside the
  // package.
  ASSERT_GE(pkg.size(), 53u);
  EXPECT_EQ(HiiPackageType(pkg.data()), EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(HiiPackageLength(pkg.data()), pkg.size());
  UINT32 hdrSize, infoOffset;
  std::memcpy(&hdrSize, &pkg[4], 4);
  std::memcpy(&infoOffset, &pkg[8], 4);
  // The language code starts at offset 46, and "ru-RU" with its NUL takes 6 bytes, so the header
  // is 52 bytes long and the string blocks follow at once.
  EXPECT_EQ(hdrSize, 46u + 6u);
  EXPECT_EQ(infoOffset, hdrSize);
  EXPECT_EQ(pkg[44], 1);  // LanguageName
  EXPECT_STREQ(reinterpret_cast<const char*>(&pkg[46]), "ru-RU");

  // The blocks are built by hand: a type byte, the text as 16-bit units with the low byte first,
  // then two zero bytes. No ids are stored; a reader counts them from 1, which is why gaps need
  // skip blocks.
  Bytes expected = {EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : std::u16string(u"Русский")) {
    expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The two zeros end the first string, and the type byte after them opens the second.
  expected.insert(expected.end(), {0, 0, EFI_HII_SIBT_STRING_UCS2});
  for (char16_t c : std::u16string(u"a\r\n\"b\"")) {
    expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(static_cast<uint8_t>(c >> 8));
  }
  expected.insert(expected.end(), {0, 0});
  // ids 3..299 are skipped: 297 ids, more than a SKIP1 holds.
  expected.insert(expected.end(), {EFI_HII_SIBT_SKIP2, 297 & 0xFF, 297 >> 8});
  // U+4E2D is stored as 2D 4E, followed by its terminator and the block that ends the package.
  expected.insert(expected.end(), {EFI_HII_SIBT_STRING_UCS2, 0x2D, 0x4E, 0, 0, EFI_HII_SIBT_END});
  EXPECT_EQ(Bytes(pkg.begin() + infoOffset, pkg.end()), expected);
}

TEST(HiiPackStrings, LongGapsUseSkip2) {
  hiipack::StringSource source;
  source.Language = "en-US";
  // The first defined id is 1000, so ids 1 to 999 are one gap: 999 is 0x03E7, stored as E7 03.
  source.Strings[1000] = u"x";
  Bytes pkg = hiipack::EncodeStringPackage(source);
  const Bytes tail = {EFI_HII_SIBT_SKIP2, 0xE7, 0x03, EFI_HII_SIBT_STRING_UCS2, 'x', 0, 0, 0, EFI_HII_SIBT_END};
  // Only the tail is compared, which keeps this test independent of the header's length.
  EXPECT_EQ(Bytes(pkg.end() - tail.size(), pkg.end()), tail);
}

TEST(HiiPackStrings, SourceErrorsNameLineAndProblem) {
  // Message is searched for as a part of the error. Only the cases that include the "s.strings:N:"
  // prefix therefore pin the line number; the others pin the wording alone.
  struct Case {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"1 \"x\"\n", "s.strings:1: the file must start with 'language CODE'"},
      {"language en-US\n0 \"x\"\n", "s.strings:2: string id 0"},
      {"language en-US\n1 \"x\"\n1 \"y\"\n", "s.strings:3: string id 1 is defined twice"},
      {"language en-US\n1 \"x\n", "unterminated quoted text"},
      {"language en-US\n1 x\n", "expected a double-quoted text"},
      {"language en-US\n1 \"\\q\"\n", "unknown escape \\q"},
      {"language en_US\n", "is not a language code"},
      {"language en-US\nlanguage de-DE\n", "one language per file"},
      {"language en-US\n70000 \"x\"\n", "above the largest value 65535"},
      {"language en-US\n1 \"\xF0\x9F\x98\x80\"\n", "outside the basic multilingual plane"},
      {"language en-US\n1 \"\xC3\"\n", "truncated UTF-8"},
      {"", "no 'language CODE' line"},
  };
  for (const auto& c : cases) {
    std::string error = ErrorOf(CompileStrings, c.Text);
    EXPECT_NE(error.find(c.Message), std::string::npos) << "source: " << c.Text << "\nerror: " << error;
  }
}

// Shared by the opcode test and the dump test. The opcode test finds opcodes by their position, so
// adding or moving a statement here means changing its expected list and its find() indexes.
constexpr const char* kForms = R"(formset guid=c25f2b5f-9a82-4e3b-8af9-e627e7ab3673 title=2 help=4 class=93039971-8545-4b04-b45e-32eb8326040e {
  class value=0x00d5
  subclass value=0
  defaultstore id=0 name=0
  varstore guid=c101c711-14fa-4c94-84d0-0fdebcdd601f id=0x2992 size=193 name=SanitizeSetup
  form id=2 title=3 {
    label number=0x2990
    suppressif {
      eq-id-val qid=10445 value=2
      oneof prompt=11 help=17 qid=10477 varid=0x2992 offset=33 flags=callback|reset-required {
        option text=16 value=4 flags=default|default-mfg
        option text=12 value=5
      }
    }
    ref prompt=5 help=6 qid=10413 form=2 flags=callback
    action prompt=36 help=37 qid=10637 flags=0x14
    label number=0x2991
  }
})";

TEST(HiiPackForms, OpcodesHaveTheirStandardEncodings) {
  Bytes pkg = hiipack::CompileForms(kForms, "f.forms");
  EXPECT_EQ(HiiPackageType(pkg.data()), EFI_HII_PACKAGE_FORMS);
  ASSERT_EQ(HiiPackageLength(pkg.data()), pkg.size());
  // Walk the opcodes and collect (opcode, length, scope).
  std::vector<std::tuple<int, int, bool>> ops;
  // Starts after the 4-byte package header and moves on by each opcode's own length.
  for (size_t at = 4; at < pkg.size();) {
    // Stops the test on a length below the 2-byte opcode header; a length of 0 would keep the loop
    // in place forever.
    ASSERT_GE(IfrOpLength(&pkg[at]), 2);
    ops.emplace_back(pkg[at], IfrOpLength(&pkg[at]), IfrOpScope(&pkg[at]));
    at += IfrOpLength(&pkg[at]);
  }
  // Class and subclass come out as 21-byte GUID opcodes, like the labels. Each of the four scopes
  // (formset, form, suppressif, oneof) is closed by an end opcode. The form set takes 23 bytes
  // plus 16 for the class GUID, which makes 39. The varstore takes 22 bytes plus the 14 of
  // "SanitizeSetup" with its NUL, which makes 36.
  const std::vector<std::tuple<int, int, bool>> expected = {
      {EFI_IFR_FORM_SET_OP, 39, true},  {EFI_IFR_GUID_OP, 21, false},      {EFI_IFR_GUID_OP, 21, false},
      {EFI_IFR_DEFAULTSTORE_OP, 6, false}, {EFI_IFR_VARSTORE_OP, 36, false}, {EFI_IFR_FORM_OP, 6, true},
      {EFI_IFR_GUID_OP, 21, false},     {EFI_IFR_SUPPRESS_IF_OP, 2, true}, {EFI_IFR_EQ_ID_VAL_OP, 6, false},
      {EFI_IFR_ONE_OF_OP, 17, true},    {EFI_IFR_ONE_OF_OPTION_OP, 7, false}, {EFI_IFR_ONE_OF_OPTION_OP, 7, false},
      {EFI_IFR_END_OP, 2, false},       {EFI_IFR_END_OP, 2, false},        {EFI_IFR_REF_OP, 15, false},
      {EFI_IFR_ACTION_OP, 15, false},   {EFI_IFR_GUID_OP, 21, false},      {EFI_IFR_END_OP, 2, false},
      {EFI_IFR_END_OP, 2, false},
  };
  EXPECT_EQ(ops, expected);

  // Byte-exact spot checks against the published layouts.
  auto find = [&](size_t index) {
    // Counts opcodes from 0, the form set, by walking their lengths. There is no end check, so the
    // index has to stay within the list checked above.
    size_t at = 4;
    for (size_t i = 0; i < index; ++i) at += IfrOpLength(&pkg[at]);
    return &pkg[at];
  };
  // Opcodes are unaligned in the package: read them through copies.
  auto as = [](const UINT8* p, auto& out) { std::memcpy(&out, p, sizeof out); };
  const UINT8* suppress = find(7);
  // Two opcodes in a row: suppressif, whose 0x82 is length 2 with the scope bit, then the 6-byte
  // comparison. Question id 10445 is 0x28CD and so appears as CD 28, followed by the value 2.
  const Bytes condition = {0x0A, 0x82, 0x12, 0x06, 0xCD, 0x28, 0x02, 0x00};
  EXPECT_EQ(Bytes(suppress, suppress + 8), condition);
  EFI_IFR_ONE_OF oneOf{};
  // Copies the 17 bytes this opcode has with one-byte limits; the zero-initialized rest of the
  // structure stays zero.
  std::memcpy(&oneOf, find(9), 17);
  // The unary plus hands EXPECT_EQ a copy of the value, so it does not bind a reference to the
  // member itself.
  EXPECT_EQ(+oneOf.Question.QuestionId, 10477);
  EXPECT_EQ(+oneOf.Question.VarStoreId, 0x2992);
  EXPECT_EQ(+oneOf.Question.VarStoreInfo.VarOffset, 33);
  // callback is 0x04 and reset-required 0x10, together 0x14.
  EXPECT_EQ(+oneOf.Question.Flags, 0x14);
  // The source gives no size=, so this pins one byte as the default width.
  EXPECT_EQ(+oneOf.Flags, EFI_IFR_NUMERIC_SIZE_1);
  const UINT8* option = find(10);
  // Text id 16, then the flags default (0x10) and default-mfg (0x20) joined to 0x30, then the
  // value 4 in a single byte.
  const Bytes defaultOption = {0x09, 0x07, 16, 0, 0x30, EFI_IFR_TYPE_NUM_SIZE_8, 4};
  EXPECT_EQ(Bytes(option, option + 7), defaultOption);
  EFI_IFR_REF ref;
  as(find(14), ref);
  EXPECT_EQ(+ref.FormId, 2);
  EXPECT_EQ(+ref.Question.Flags, EFI_IFR_FLAG_CALLBACK);
  EFI_IFR_VARSTORE varstore;
  as(find(4), varstore);
  EXPECT_EQ(+varstore.Size, 193);
  // The name runs on past the declared structure, so it is read in place in the package and not
  // from the copy.
  EXPECT_STREQ(reinterpret_cast<const char*>(find(4) + offsetof(EFI_IFR_VARSTORE, Name)), "SanitizeSetup");
}

TEST(HiiPackForms, SourceErrorsNameLineAndProblem) {
  const std::string head = "formset guid=c25f2b5f-9a82-4e3b-8af9-e627e7ab3673 title=2 {\n";
  struct Case {
    std::string Text;
    const char* Message;
  } cases[] = {
      {"form id=1 title=2 {\n}\n", "f.forms:1: 'form' outside the formset"},
      {head + "form id=1 title=3\n}\n", "f.forms:2: 'form' needs a scope"},
      {head + "form id=1 title=3 {\n", "'form' opened on line 2 is not closed"},
      {head + "}\n}\n", "f.forms:3: '}' without an open scope"},
      {head + "option text=1 value=2\n}\n", "'option' belongs directly inside a 'oneof'"},
      {head + "label number=1 colour=red\n}\n", "unknown key 'colour'"},
      {head + "label\n}\n", "missing number="},
      {head + "oneof prompt=1 qid=1 varid=1 flags=sometimes {\n}\n}\n", "unknown flags flag 'sometimes'"},
      {head + "oneof prompt=1 qid=1 varid=1 size=3 {\n}\n}\n", "size= must be 1, 2, 4 or 8"},
      {head + "oneof prompt=1 qid=1 varid=1 {\noption text=1 value=256\n}\n}\n", "above the largest value 255"},
      {head + "varstore guid=nope id=1 size=1 name=X\n}\n", "'nope' is not a GUID"},
      {head + "wibble\n}\n", "unknown opcode 'wibble'"},
      {head + "label number=1 {\n}\n}\n", "'label' has no scope"},
      {"", "no formset"},
  };
  for (const auto& c : cases) {
    std::string error = ErrorOf(CompileFormsText, c.Text);
    EXPECT_NE(error.find(c.Message), std::string::npos) << "source:\n" << c.Text << "\nerror: " << error;
  }
}

TEST(HiiPackList, HeaderCountsEveryPackageAndEndsWithEndPackage) {
  const EFI_GUID guid = {0x609c6cae, 0xc55e, 0x4dba, {0xba, 0xae, 0xff, 0xf0, 0x21, 0xea, 0xe1, 0x96}};
  // An 8-byte package: the 24-bit length 8, the type, and four filler bytes. The filler is no real
  // form, since only the framing of the list is under test.
  Bytes a = {8, 0, 0, EFI_HII_PACKAGE_FORMS, 1, 2, 3, 4};
  Bytes list = hiipack::BuildPackageList(guid, {a, a});
  ASSERT_EQ(list.size(), 20u + 16u + 4u);
  auto* header = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data());
  EXPECT_EQ(std::memcmp(&header->PackageListGuid, &guid, 16), 0);
  // The length covers the whole list, with its own header and the end package: 20 + 16 + 4 = 40.
  EXPECT_EQ(header->PackageLength, list.size());
  const Bytes end = {4, 0, 0, EFI_HII_PACKAGE_END};
  EXPECT_EQ(Bytes(list.end() - 4, list.end()), end);
}

TEST(HiiPackList, ResourceFileCarriesTheListAsNamedTypeHii) {
  // Five bytes, not a multiple of four, so that the size check at the end also covers padding
  // after the data.
  Bytes data = {1, 2, 3, 4, 5};
  Bytes res = hiipack::BuildHiiResource(data);
  // First entry: the empty 32-byte marker.
  ASSERT_GE(res.size(), 32u);
  UINT32 size0, header0;
  std::memcpy(&size0, &res[0], 4);
  std::memcpy(&header0, &res[4], 4);
  EXPECT_EQ(size0, 0u);
  EXPECT_EQ(header0, 32u);
  // Second entry: type "HII" as a UTF-16 name, name ordinal 1, then the data.
  const UINT8* e = &res[32];
  UINT32 dataSize, headerSize;
  std::memcpy(&dataSize, e, 4);
  std::memcpy(&headerSize, e + 4, 4);
  // The data size is the true 5 bytes; padding is not counted in it.
  EXPECT_EQ(dataSize, data.size());
  // The type is a NUL-terminated UTF-16 string, while FF FF marks the name as a number, here 1.
  const Bytes typeAndName = {'H', 0, 'I', 0, 'I', 0, 0, 0, 0xFF, 0xFF, 1, 0};
  EXPECT_EQ(Bytes(e + 8, e + 20), typeAndName);
  // The data begins at headerSize, so a multiple of four keeps it aligned within the file.
  EXPECT_EQ(headerSize % 4, 0u);
  EXPECT_EQ(Bytes(e + headerSize, e + headerSize + data.size()), data);
  EXPECT_EQ(res.size() % 4, 0u);
}

}  // namespace

namespace {

// Dumps a sound list first and looks for single lines of the text, then damages the same list in
// two ways and expects the problem count to rise above 0.
TEST(HiiPackDump, ListsPackagesStringsAndOpcodesAndNamesProblems) {
  std::vector<uint8_t> list = hiipack::BuildPackageList(
      {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
      {hiipack::CompileForms(kForms, "f.forms"),
       hiipack::EncodeStringPackage(hiipack::ParseStringSource("language de-DE\n1 \"Grüße\"\n3 \"a\\r\\n\"\n", "s"))});
  // Starts at -1 so that a dump that never set the count would not pass as 0 problems.
  int problems = -1;
  std::string text = hiipack::DumpPackageList(list, &problems);
  EXPECT_EQ(problems, 0) << text;
  // The strings define ids 1 and 3, so the gap at 2 shows as "(skip 1)". The forms package is at
  // offset 20, right after the list header, and control characters are printed as escapes.
  for (const char* line : {"forms package at offset 20", "formset guid=c25f2b5f-9a82-4e3b-8af9-e627e7ab3673 title=2",
                           "      guid (label number=0x2990)   [21 bytes]", "suppressif {",
                           "eq-id-val qid=10445 value=2", "option text=16 flags=0x30 value=0x4",
                           "language de-DE", "1 \"Grüße\"", "(skip 1)", "3 \"a\\r\\n\"", "end package"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A package length past the list, and a list cut short.
  std::vector<uint8_t> bad = list;
  // Offsets 20 and 21 are the low two bytes of the first package's length, which becomes at least
  // 65535 and runs far past the list.
  bad[20] = 0xFF;
  bad[21] = 0xFF;
  hiipack::DumpPackageList(bad, &problems);
  EXPECT_GT(problems, 0);
  // Keeps the 20-byte header and the first 40 bytes of the forms package. The header still states
  // the full length, and the dump has to report the 60 bytes it really got.
  std::vector<uint8_t> cut(list.begin(), list.begin() + 60);
  std::string cutText = hiipack::DumpPackageList(cut, &problems);
  EXPECT_GT(problems, 0);
  EXPECT_NE(cutText.find("the file has 60"), std::string::npos) << cutText;
}

}  // namespace
