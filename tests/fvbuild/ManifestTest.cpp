// Manifest errors name the manifest and line, say what is wrong and what to do.
#include <cstdio>
#include <fstream>

#include "common/TestBoot.h"
#include "FvTestSupport.h"

namespace {

using fvtest::BuildError;

// Each manifest in the table goes through BuildError, and the text that comes back must contain
// the expected words. The search is for a substring, so text around the message does not matter,
// but each expected string begins with the manifest name and line, so a right message on a wrong
// line still fails. A further diagnostic needs no more than another row.
TEST(FvManifest, ErrorsNameTheLineAndTheFix) {
  struct Case {
    const char* manifest;
    const char* expected;
  } cases[] = {
      {"file-system ffs4\n", "test.fvm:1: file system 'ffs4' is unknown; use ffs2 or ffs3"},
      {"\n\nerase-polarity 2\n", "test.fvm:3: erase polarity must be 0 or 1"},
      {"block-size lots\n", "test.fvm:1: 'lots' is not a number; write for example 16, 0x1000, 4K or 1M"},
      {"alignment 24\n", "test.fvm:1: volume alignment must be a power of two"},
      {"attributes read-status fast\n", "test.fvm:1: 'fast' is not a volume attribute"},
      {"frobnicate 1\n", "test.fvm:1: 'frobnicate' is not a volume setting; see `fvbuild --help`"},
      {"section raw text \"x\"\n", "test.fvm:1: a `section` before any `file`"},
      {"file kernel 3e6c2b1a-0000-4000-8000-000000000001\n", "test.fvm:1: file type 'kernel' is unknown"},
      {"file driver not-a-guid\n", "test.fvm:1: 'not-a-guid' is neither a GUID nor a known name"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  erase-polarity 0\n",
       "test.fvm:2: volume setting `erase-polarity` after the first file; move it above the first `file` line"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  alignment 3\n",
       "test.fvm:2: file alignment must be a power of two"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  state gone\n", "test.fvm:2: file state 'gone' is unknown"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  data hex 00\n",
       "test.fvm:2: `data` lines belong to raw files"},
      {"file raw 3e6c2b1a-0000-4000-8000-000000000001\n  section raw hex 00\n",
       "test.fvm:2: a raw file holds bytes, not sections"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section pe32 text \"not an image\"\n",
       "test.fvm:2: the pe32 data does not start with the MZ signature"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section te text \"MZ\"\n",
       "test.fvm:2: the te data does not start with the VZ signature"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section bogus\n",
       "test.fvm:2: section kind 'bogus' is unknown"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw hex 123\n",
       "test.fvm:2: `hex` needs an even number of hex digits"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw hex zz\n",
       "test.fvm:2: 'zz' in `hex` is not a hex byte"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw fill 256 4\n",
       "test.fvm:2: the fill value must be a byte"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw file no/such/file.bin\n",
       "test.fvm:2: cannot read './no/such/file.bin'; check the path"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw blob\n",
       "test.fvm:2: 'blob' is not a data source"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section ui \"unterminated\n",
       "test.fvm:2: a quoted text is not closed"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section version 70000\n",
       "test.fvm:2: the build number must fit in 16 bits"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section depex PUSH\n",
       "test.fvm:2: dependency expression \"PUSH\": PUSH without a GUID"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section compress some\n",
       "test.fvm:2: compression 'some' is unknown; use none or standard"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section guid 3e6c2b1a-0000-4000-8000-000000000009 signed\n",
       "test.fvm:2: 'signed' is not a GUID-defined section attribute"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section compress none\n    section raw hex 00\n",
       "test.fvm:2: the encapsulation section opened here has no `end`"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section compress none\n  checksum\n",
       "test.fvm:3: only `section` lines and `end` may stand inside the encapsulation opened on line 2"},
      {"file fv-image 3e6c2b1a-0000-4000-8000-000000000001\n  section fv-image\n    erase-polarity 0\n",
       "test.fvm:2: the fv-image volume opened here has no `end`"},
      {"end\n", "test.fvm:1: `end` without an open block"},
      {"guid A 3e6c2b1a-0000-4000-8000-000000000001\nguid A 3e6c2b1a-0000-4000-8000-000000000002\n",
       "test.fvm:2: the name 'A' is already defined"},
      {"guid A 3e6c2b1a\n", "test.fvm:1: '3e6c2b1a' is not a GUID"},
  };
  for (const auto& c : cases) {
    std::string error = BuildError(c.manifest);
    // EXPECT lets the later rows run after a mismatch. Since all rows share this one check, the
    // manifest and the message received are printed to tell which row failed.
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.manifest << "\n-> " << error;
  }
}

TEST(FvManifest, NamesCommentsQuotesAndFileSources) {
  std::string dir = PrivateTempDir();
  {
    // The inner block destroys the stream, which flushes and closes the file before ParseManifest
    // reads it.
    std::ofstream image(dir + "/image.efi", std::ios::binary);
    image << "MZ from disk";
  }
  fvbuild::Manifest manifest = fvbuild::ParseManifest(R"(
guid Anchor 3e6c2b1a-0000-4000-8000-0000000000aa   # names are defined before use
file driver Anchor
  section pe32 file image.efi
  section ui "with \"quotes\" # and a hash"
  section depex "BEFORE Anchor"
  section custom 0x1b hex 06 08     # a PEI depex body
)",
                                                      "named.fvm", dir);
  ASSERT_EQ(manifest.volume.files.size(), 1u);
  const fvbuild::FileSpec& file = manifest.volume.files[0];
  EXPECT_EQ(fvbuild::FormatGuid(file.name), "3e6c2b1a-0000-4000-8000-0000000000aa");
  EXPECT_EQ(file.where.line, 3);
  ASSERT_EQ(file.sections.size(), 4u);
  EXPECT_EQ(std::string(file.sections[0].body.begin(), file.sections[0].body.end()), "MZ from disk");
  std::string ui;
  // The body holds 16-bit characters, low byte first; taking the bytes at 0, 2, 4 and so on gives
  // the ASCII text. The bound i + 1 skips a lone last byte.
  for (size_t i = 0; i + 1 < file.sections[1].body.size(); i += 2) ui += static_cast<char>(file.sections[1].body[i]);
  // The terminating zero is part of the section body and is compared too. The escaped quotes lose
  // their backslashes, and the hash inside the quotes does not start a comment.
  EXPECT_EQ(ui, std::string("with \"quotes\" # and a hash") + '\0');
  // One opcode byte, 16 GUID bytes and the closing END opcode: 1 + 16 + 1 = 18.
  EXPECT_EQ(file.sections[2].body.size(), 18u);
  EXPECT_EQ(file.sections[2].body[0], 0x00);  // BEFORE
  EXPECT_EQ(file.sections[3].type, 0x1B);
  // A custom section takes its type from the manifest and keeps the given bytes as they are, with
  // nothing appended.
  EXPECT_EQ(file.sections[3].body, (fvbuild::Bytes{0x06, 0x08}));
}

}  // namespace
