// Token databases and name tables: layout checked from raw bytes against the
// format, the description's errors, the manifest sources, the dumps and the
// command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/TestBoot.h"
#include "Dump.h"
#include "FvTestSupport.h"
#include "Tokens.h"
#include "token/TokenDatabase.h"

namespace {

using fvbuild::Bytes;
using fvtest::Le;

// The tests below rely on these exact numbers. Tokens 2, 3 and 5 vary in size and take entries in
// the size table; token 4 is marked zero and has no stored bytes for its value. Token 6 has no
// name and 77 is a name without a token, so the database has six tokens (1 to 6) and the name
// table six rows (1 to 5 and 77).
constexpr const char* kDescription = R"(
selector 0x0102030405060708
token 1 gPlat PcdBoot u32 0x11223344
token 2 gPlat PcdName string 8 "ab"
token 3 gPlat PcdBlob buffer 6 hex 0a0b
token 4 gPlat PcdZero u64 0 zero
token 5 gPlat PcdVpd vpd 2
token 6 gPlat PcdHidden u8 3 unnamed
name 77 gPlat PcdNoToken
)";

fvbuild::BuiltTokens Built(const std::string& text) {
  return fvbuild::BuildTokens(fvbuild::ParseTokenDescription(text, "t.tokens"));
}

// A description that builds gives an empty string, in which no expected message is found, so a
// mistake that goes unnoticed fails the test.
std::string Error(const std::string& text) {
  try {
    Built(text);
  } catch (const fvbuild::Error& error) {
    return error.what();
  }
  return "";
}

TEST(FvTokens, LayoutFollowsTheDatabaseFormat) {
  fvbuild::BuiltTokens built = Built(kDescription);
  Bytes db = built.database;
  const uint32_t init = Le(db, kTokenInitLengthOffset, 4);
  // The stored length leaves out the zero part; its 8 bytes, for the one u64, appear only as a
  // count.
  EXPECT_EQ(init, db.size());
  EXPECT_EQ(Le(db, kTokenZeroLengthOffset, 4), built.zeroLength);
  EXPECT_EQ(built.zeroLength, 8u);
  // The selector has 64 bits and is stored low byte first, so its first four bytes read as the low
  // half, 0x05060708.
  EXPECT_EQ(Le(db, kTokenSelectorOffset, 4), 0x05060708u);
  EXPECT_EQ(Le(db, kTokenCountOffset, 4), 6u);
  // Done after the length check above: the appended zeros extend the copy over the zero part, to
  // which token 4 points.
  db.resize(db.size() + built.zeroLength, 0);
  const uint32_t table = Le(db, kTokenTableOffset, 4), strings = Le(db, kTokenStringAreaOffset, 4),
                 sizes = Le(db, kTokenSizeTableOffset, 4);
  // Token numbers start at 1 and entries are four bytes, so token 3 is read at table + 8.
  auto entry = [&](int token) { return Le(db, table + 4 * (token - 1), 4); };
  // Kind, fixed size and location of each entry.
  EXPECT_EQ(entry(1) & 0xFF000000, 0x04000000u);
  EXPECT_EQ(Le(db, entry(1) & kTokenLocationMask, 4), 0x11223344u);
  EXPECT_EQ(entry(2) & 0xFF000000, 0x10000000u);
  // A string takes one more step than a number: the entry leads to a four-byte offset, which
  // counts from the start of the string area and not from the start of the database.
  const uint32_t text = strings + Le(db, entry(2) & kTokenLocationMask, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&db[text])), "ab");
  // Variable tokens in order (2, 3, 5) each have {max, current}.
  EXPECT_EQ(Le(db, sizes, 2), 8u);
  // "ab" with its closing zero is 3 bytes. Each pair takes four bytes, so token 3 follows at sizes
  // + 4 and token 5 at sizes + 8.
  EXPECT_EQ(Le(db, sizes + 2, 2), 3u);
  EXPECT_EQ(Le(db, sizes + 4, 2), 6u);
  EXPECT_EQ(Le(db, sizes + 6, 2), 2u);
  EXPECT_EQ(db[entry(3) & kTokenLocationMask], 0x0A);
  EXPECT_EQ(entry(4) & 0xFF000000, 0x08000000u);
  EXPECT_GE(entry(4) & kTokenLocationMask, init);  // lives in the zero part
  EXPECT_EQ(entry(5) & kTokenKindMask, kTokenKindVpd);
  EXPECT_EQ(Le(db, sizes + 8, 2), 2u);
  EXPECT_EQ(Le(db, sizes + 10, 2), 2u);  // stored elsewhere: current is the maximum

  // The name table: named tokens in order, then the extra names.
  const Bytes& names = built.nameTable;
  EXPECT_EQ(std::memcmp(names.data(), &TokenNameTableSubtypeGuid, 16), 0);
  // The three header fields follow the 16-byte GUID, eight bytes apart; their low four bytes are
  // read. Rows start at 40.
  const uint32_t first = Le(names, 16, 4), second = Le(names, 24, 4), count = Le(names, 32, 4);
  EXPECT_EQ(first, 6u);    // "gPlat" and its zero
  EXPECT_EQ(second, 11u);  // "PcdNoToken" and its zero
  ASSERT_EQ(count, 6u);
  // A row is a two-byte token number and two names, each padded to the longest in its column: 2 +
  // 6 + 11 = 19 bytes, so six rows end at 40 + 114 = 154.
  EXPECT_EQ(names.size(), 40 + count * (2 + first + second));
  const size_t last = 40 + 5 * (2 + first + second);
  EXPECT_EQ(Le(names, last, 2), 77u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&names[last + 2 + first])), "PcdNoToken");
}

TEST(FvTokens, DescriptionMistakesNameTheLineAndTheFix) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"token 1 s n u8 256\n", "t.tokens:1: the value does not fit in 1 bytes"},
      {"token 1 s n buffer 2 hex 010203\n", "the value is 3 bytes, more than the maximum 2"},
      {"token 2 s n u8 1\n", "tokens must be numbered 1 to 1, each once"},
      {"token 1 s n float 1\n", "'float' is not a token type"},
      {"token 1 s n string 4 \"x\" zero\n", "a string token cannot be zero-initialised"},
      {"token 1 s n u8 1 zero\n", "a zero-initialised token must have the value 0"},
      {"\n\nvalue 3\n", "t.tokens:3: 'value' is not a statement"},
      {"token 0 s n u8 1\n", "token numbers run from 1 to 65535"},
  };
  for (const Case& c : cases) EXPECT_NE(Error(c.text).find(c.message), std::string::npos) << c.text << Error(c.text);
}

TEST(FvTokens, DumpsShowValuesAndProblems) {
  fvbuild::BuiltTokens built = Built(kDescription);
  bool ok = false;
  std::string text = fvbuild::DumpTokenDatabase(built.database.data(), built.database.size(), &ok);
  EXPECT_TRUE(ok) << text;
  for (const char* line : {"selector 0x102030405060708, 6 tokens", "u32 @", ": 0x11223344", "string max 8 current 3",
                           "\"ab\"", "buffer max 6 current 2", "0a 0b", "(zero part): 0x0", "vpd max 2"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  text = fvbuild::DumpTokenNameTable(built.nameTable.data(), built.nameTable.size(), &ok);
  EXPECT_TRUE(ok) << text;
  EXPECT_NE(text.find("token 77 gPlat PcdNoToken"), std::string::npos) << text;

  // A token entry pointing past the database and a truncated table.
  Bytes broken = built.database;
  // Entries are stored low byte first: byte 2 holds bits 16 to 23 of token 1's location, and byte
  // 3 with the kind stays as it was, so just the location is wrong.
  const uint32_t table = Le(broken, kTokenTableOffset, 4);
  broken[table + 2] = 0x7F;  // location of token 1 far beyond the end
  fvbuild::DumpTokenDatabase(broken.data(), broken.size(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(fvbuild::DumpTokenDatabase(broken.data(), broken.size()).find("token 1: its value lies outside"),
            std::string::npos);
  // One byte less cuts the last row, number 5 counted from zero, which ends exactly at the end of
  // the table.
  text = fvbuild::DumpTokenNameTable(built.nameTable.data(), built.nameTable.size() - 1, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(text.find("entry 5 and later lie past the table"), std::string::npos) << text;
}

TEST(FvTokens, ManifestSourcesPutBothIntoAVolumeAndDumpShowsThem) {
  std::string dir = PrivateTempDir();
  {
    std::ofstream out(dir + "/m.tokens");
    out << kDescription;
  }
  Bytes fv = fvtest::Build(R"(
name TOKEN_VOLUME_NAME
file freeform TOKEN_DATABASE_FILE_GUID
  section raw tokens m.tokens
file freeform TOKEN_NAME_TABLE_GUID
  section freeform TOKEN_NAME_TABLE_SUBTYPE_GUID token-names m.tokens
)",
                           dir);
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
  ASSERT_EQ(volume.files.size(), 2u);
  fvbuild::BuiltTokens built = Built(kDescription);
  EXPECT_EQ(volume.files[0].sections[0].body, built.database);
  // The table begins with its 16-byte subtype GUID. In the volume that GUID stands in the section
  // header, so the body is compared with what follows it.
  Bytes table(built.nameTable.begin() + 16, built.nameTable.end());
  EXPECT_EQ(volume.files[1].sections[0].body, table);
  std::string text = fvbuild::DumpVolume(volume, fvbuild::GuidNames());
  EXPECT_NE(text.find("      token database, "), std::string::npos) << text;
  EXPECT_NE(text.find("        token 2 string max 8 current 3"), std::string::npos) << text;
  EXPECT_NE(text.find("        token 77 gPlat PcdNoToken"), std::string::npos) << text;
}

// A file that cannot be opened reads as an empty string, so a check on its text fails without an
// exception.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FvTokens, CommandLineBuildsAndDumpsBoth) {
  const std::string tool = FW_TOOL_PATH, dir = PrivateTempDir();
  {
    std::ofstream out(dir + "/c.tokens");
    out << kDescription;
  }
  const std::string db = dir + "/c.db", names = dir + "/c.names", log = dir + "/c.txt";
  ASSERT_EQ(std::system((tool + " tokens " + dir + "/c.tokens -o " + db + " --names " + names + " 2>" + log).c_str()), 0)
      << ReadAll(log);
  std::ifstream in(db, std::ios::binary);
  Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, Built(kDescription).database);
  ASSERT_EQ(std::system((tool + " dump " + db + " >" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("token 1 u32"), std::string::npos) << ReadAll(log);
  ASSERT_EQ(std::system((tool + " dump " + names + " >" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("token 5 gPlat PcdVpd"), std::string::npos) << ReadAll(log);
  {
    std::ofstream out(dir + "/c.tokens");
    out << "token 1 s n u8 1\ntoken 1 s m u8 2\n";
  }
  EXPECT_NE(std::system((tool + " tokens " + dir + "/c.tokens -o " + db + " 2>" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("c.tokens:2: token 1: tokens must be numbered"), std::string::npos) << ReadAll(log);
}

}  // namespace
