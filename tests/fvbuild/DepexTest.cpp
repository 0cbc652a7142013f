// Dependency-expression compiler: readable text to PI opcodes, the errors it
// reports, and the dumper's way back.
#include "Depex.h"
#include "FvTestSupport.h"

namespace {

using fvtest::Bytes;
using fvtest::Concat;
using fvtest::GuidBytes;

// Expected bytes are put together by hand from Op and Push, so the compiler is compared with
// opcodes it did not produce. Text goes in through Compile; the dumper then runs on compiled code
// or on hand-written bytes. The three GUIDs differ from each other, so swapped operands change the
// code and fail the comparison.
constexpr const char* kA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char* kC = "01234567-89ab-cdef-0123-456789abcdef";

Bytes Op(uint8_t op) {
  return Bytes{op};
}
Bytes Push(const char* guid) {
  // Opcode 0x02 is followed directly by the 16 GUID bytes, so one push takes 17 bytes.
  return Concat({Op(0x02), GuidBytes(guid)});
}

fvbuild::Bytes Compile(const std::string& text) {
  return fvbuild::CompileDepex(text, fvbuild::GuidNames(), {"t.fvm", 3});
}

// Operators come out after their operands: a OR b AND c gives push a, push b, push c, AND (0x03),
// OR (0x04). END (0x08) is added when the text leaves it out and is not doubled when the text has
// it.
TEST(DepexCompiler, CompilesReadableExpressionsToOpcodes) {
  const std::string a = kA, b = kB, c = kC;
  struct Case {
    std::string text;
    Bytes code;
  } cases[] = {
      {"TRUE", {0x06, 0x08}},
      {"FALSE END", {0x07, 0x08}},
      {a, Concat({Push(kA), Op(0x08)})},
      // PUSH and END as in the opcode names are accepted.
      {"PUSH " + a + " AND TRUE END", Concat({Push(kA), Op(0x06), Op(0x03), Op(0x08)})},
      {a + " AND " + b, Concat({Push(kA), Push(kB), Op(0x03), Op(0x08)})},
      // AND binds tighter than OR; chains are left-associative.
      {a + " OR " + b + " AND " + c, Concat({Push(kA), Push(kB), Push(kC), Op(0x03), Op(0x04), Op(0x08)})},
      {"(" + a + " OR " + b + ") AND " + c, Concat({Push(kA), Push(kB), Op(0x04), Push(kC), Op(0x03), Op(0x08)})},
      {a + " AND " + b + " AND " + c, Concat({Push(kA), Push(kB), Op(0x03), Push(kC), Op(0x03), Op(0x08)})},
      {"NOT NOT " + a, Concat({Push(kA), Op(0x05), Op(0x05), Op(0x08)})},
      {"not " + a + " or false", Concat({Push(kA), Op(0x05), Op(0x07), Op(0x04), Op(0x08)})},
      {"BEFORE " + a, Concat({Op(0x00), GuidBytes(kA), Op(0x08)})},
      {"AFTER " + b + " END", Concat({Op(0x01), GuidBytes(kB), Op(0x08)})},
      {"SOR " + a, Concat({Op(0x09), Push(kA), Op(0x08)})},
      {"SOR", {0x09, 0x06, 0x08}},
      {"EFI_CPU_ARCH_PROTOCOL_GUID", Concat({Push("26baccb1-6f42-11d4-bce7-0080c73c8881"), Op(0x08)})},
  };
  for (const Case& c : cases) EXPECT_EQ(Compile(c.text), c.code) << c.text;
}

TEST(DepexCompiler, RejectsMalformedExpressionsWithLineAndHint) {
  const std::string a = kA;
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "the expression is empty"},
      {"END", "ends where a value was expected"},
      {a + " AND", "ends where a value was expected"},
      {"PUSH " + a + " PUSH " + a + " AND END", "after a complete expression"},
      {"AND " + a, "'AND' where a value was expected"},
      {"(" + a, "'(' is not closed"},
      {a + ")", "unexpected ')'"},
      {"BEFORE", "GUID is missing"},
      {"PUSH", "PUSH without a GUID"},
      {a + " AND PUSH END", "PUSH without a GUID"},
      {"BEFORE " + a + " AND TRUE", "stands alone"},
      {a + " SOR", "unexpected 'SOR'"},
      {"gNoSuchProtocol", "'gNoSuchProtocol' is neither a GUID nor a known name"},
  };
  for (const Case& c : cases) {
    try {
      Compile(c.text);
      // Reached only when Compile returns normally. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "compiled: " << c.text;
    } catch (const fvbuild::Error& error) {
      std::string message = error.what();
      EXPECT_NE(message.find("t.fvm:3: dependency expression"), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}

// The texts must already be in the dumper's own spelling: upper-case operators, no END, and
// parentheses only where they change the code. a AND (b AND c) keeps its pair because it compiles
// to three pushes and then two ANDs, while the chain without it places the first AND before the
// third push.
TEST(DepexCompiler, DescribeGivesBackAnEquivalentExpression) {
  fvbuild::GuidNames names;
  const std::string a = kA, b = kB, c = kC;
  const std::string texts[] = {
      "TRUE",
      a,
      a + " AND " + b,
      a + " OR " + b + " AND " + c,
      "(" + a + " OR " + b + ") AND " + c,
      a + " AND (" + b + " AND " + c + ")",
      "NOT (" + a + " OR FALSE)",
      "BEFORE " + a,
      "AFTER " + b,
      "SOR " + a,
      "EFI_TIMER_ARCH_PROTOCOL_GUID AND NOT EFI_BDS_ARCH_PROTOCOL_GUID",
  };
  for (const std::string& text : texts) {
    Bytes code = Compile(text);
    std::string described = fvbuild::DescribeDepex(code.data(), code.size(), names);
    EXPECT_EQ(described, text);
    // If the wording above ever differs, this still tells a mere change of spelling from a change
    // of meaning.
    EXPECT_EQ(Compile(described), code) << text;
  }
}

// These bodies are written as raw bytes because the compiler rejects text that would lead to them.
// In 06 06 08, for example, two TRUEs leave two values at END where one is expected, and in 02 01
// 02 the push has only 2 of its 16 GUID bytes.
TEST(DepexCompiler, DescribeShowsMalformedBodiesOpcodeByOpcode) {
  fvbuild::GuidNames names;
  struct Case {
    Bytes code;
    std::string expected;
  } cases[] = {
      {{0x03, 0x08}, "[AND END] (AND needs two values)"},
      {{0x06}, "[TRUE] (no END)"},
      {{0x06, 0x06, 0x08}, "(END with 2 values)"},
      {{0x06, 0x00, 0x08}, "(opcode out of place)"},
      {{0x06, 0x42, 0x08}, "[TRUE 0x42 END] (unknown opcode)"},
      {{0x02, 0x01, 0x02}, "(PUSH GUID truncated)"},
      {{0x06, 0x08, 0x06}, "(bytes after END)"},
  };
  for (const Case& c : cases) {
    std::string text = fvbuild::DescribeDepex(c.code.data(), c.code.size(), names);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

}  // namespace
