// EvaluateDepex over hand-written expressions: every opcode, the found
// marker, malformed programs, the stack's growth.
#include "DispatchTestSupport.h"
#include "pi/Depex.h"

namespace {

using namespace dispatchtest;

const EFI_GUID kG1 = Guid("7d0c3a51-1111-4b2e-9c44-000000000001");
const EFI_GUID kG2 = Guid("7d0c3a51-1111-4b2e-9c44-000000000002");
// Never installed by a test, so a PUSH of it always yields false.
const EFI_GUID kMissing = Guid("7d0c3a51-1111-4b2e-9c44-0000000000ff");

// Builds expression bytes by chaining; each call appends to Code and returns the same object.
struct Program {
  Bytes Code;
  Program& Op(UINT8 opcode) {
    Code.push_back(opcode);
    return *this;
  }
  // Writes the opcode and the 16 raw GUID bytes, 17 bytes in all. That is why a second PUSH starts
  // at offset 17.
  Program& Guid(UINT8 opcode, const EFI_GUID& guid) {
    Code.push_back(opcode);
    auto* bytes = reinterpret_cast<const UINT8*>(&guid);
    Code.insert(Code.end(), bytes, bytes + sizeof(guid));
    return *this;
  }
  Program& Push(const EFI_GUID& guid) { return Guid(EFI_DEP_PUSH, guid); }
};

class DepexTest : public FoundationTest {
 protected:
  // A driver record holding `code` as its expression, as LoadDepex leaves it.
  DriverRecord& Driver(const Bytes& code) {
    // Records is a deque because growing it at the end leaves references to earlier elements
    // valid, and a test may hold two drivers at once.
    Records.emplace_back();
    DriverRecord& driver = Records.back();
    driver = {};
    driver.Signature = kDriverRecordSignature;
    // The extra byte keeps the request above zero for an empty expression. Depex has to be
    // non-null there, since a null pointer stands for a driver without any expression, which
    // follows another rule.
    driver.Depex = static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, code.size() + 1));
    if (!code.empty()) std::memcpy(driver.Depex, code.data(), code.size());
    driver.DepexSize = code.size();
    driver.Dependent = 1;
    return driver;
  }
  // Builds a new record for each evaluation, because evaluating overwrites the opcode of a found
  // PUSH in place. Tests that follow this marking keep their own record and call EvaluateDepex
  // directly.
  bool Evaluate(const Bytes& code) { return EvaluateDepex(Driver(code)); }
  std::deque<DriverRecord> Records;
  archtest::AllArchProtocols Arch;  // outlives the test body: the CPU protocol stays reachable
};

TEST_F(DepexTest, EveryOpcodeComputesItsValue) {
  // The interface pointer is just some address; only the presence of the protocol counts.
  archtest::InstallOnNewHandle(kG1, &Records);
  // The programs are postfix. For "installed AND NOT missing" the stack goes true, then true
  // false, then NOT turns the top into true, and AND leaves a single true for END.
  struct Case {
    const char* What;
    Program Code;
    bool Expected;
  } cases[] = {
      {"TRUE END", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_END), true},
      {"FALSE END", Program().Op(EFI_DEP_FALSE).Op(EFI_DEP_END), false},
      {"PUSH installed", Program().Push(kG1).Op(EFI_DEP_END), true},
      {"PUSH missing", Program().Push(kMissing).Op(EFI_DEP_END), false},
      {"NOT FALSE", Program().Op(EFI_DEP_FALSE).Op(EFI_DEP_NOT).Op(EFI_DEP_END), true},
      {"NOT TRUE", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_NOT).Op(EFI_DEP_END), false},
      {"TRUE AND FALSE", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_FALSE).Op(EFI_DEP_AND).Op(EFI_DEP_END), false},
      {"TRUE AND TRUE", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_TRUE).Op(EFI_DEP_AND).Op(EFI_DEP_END), true},
      {"FALSE OR TRUE", Program().Op(EFI_DEP_FALSE).Op(EFI_DEP_TRUE).Op(EFI_DEP_OR).Op(EFI_DEP_END), true},
      {"FALSE OR FALSE", Program().Op(EFI_DEP_FALSE).Op(EFI_DEP_FALSE).Op(EFI_DEP_OR).Op(EFI_DEP_END), false},
      {"installed AND NOT missing",
       Program().Push(kG1).Push(kMissing).Op(EFI_DEP_NOT).Op(EFI_DEP_AND).Op(EFI_DEP_END), true},
      {"SOR first, then the rest decides", Program().Op(EFI_DEP_SOR).Op(EFI_DEP_TRUE).Op(EFI_DEP_END), true},
      {"what lies below the result is ignored", Program().Op(EFI_DEP_FALSE).Op(EFI_DEP_TRUE).Op(EFI_DEP_END), true},
      {"... either way", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_FALSE).Op(EFI_DEP_END), false},
      {"END stops the program", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_END).Op(0x42), true},
  };
  for (Case& c : cases) EXPECT_EQ(Evaluate(c.Code.Code), c.Expected) << c.What;
}

TEST_F(DepexTest, MalformedExpressionsAreFalse) {
  // With G1 installed, a PUSH of it that is cut short cannot come out false merely because the
  // protocol is missing.
  archtest::InstallOnNewHandle(kG1, &Records);
  Bytes cutPush = Program().Push(kG1).Code;
  // Keeps the opcode and 9 of the 16 GUID bytes.
  cutPush.resize(10);
  struct Case {
    const char* What;
    Bytes Code;
  } cases[] = {
      {"END alone (empty stack)", Program().Op(EFI_DEP_END).Code},
      {"nothing at all", {}},
      {"no END", Program().Op(EFI_DEP_TRUE).Code},
      {"AND with one operand", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_AND).Op(EFI_DEP_END).Code},
      {"OR with none", Program().Op(EFI_DEP_OR).Op(EFI_DEP_END).Code},
      {"NOT with none", Program().Op(EFI_DEP_NOT).Op(EFI_DEP_END).Code},
      {"unknown opcode", Program().Op(EFI_DEP_TRUE).Op(0x0A).Op(EFI_DEP_END).Code},
      {"SOR after the start", Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_SOR).Op(EFI_DEP_END).Code},
      {"BEFORE after the start", Program().Op(EFI_DEP_TRUE).Guid(EFI_DEP_BEFORE, kG1).Op(EFI_DEP_END).Code},
      {"AFTER after the start", Program().Op(EFI_DEP_TRUE).Guid(EFI_DEP_AFTER, kG1).Op(EFI_DEP_END).Code},
      {"PUSH cut short by the end", cutPush},
      {"found marker cut short", Bytes{0xFF, 1, 2, 3}},
      {"BEFORE whose anchor is cut short", Bytes{EFI_DEP_BEFORE, EFI_DEP_TRUE, EFI_DEP_END}},
  };
  // A malformed program gives plain false, the same answer as an unmet one, so such a driver
  // simply keeps waiting.
  for (Case& c : cases) EXPECT_FALSE(Evaluate(c.Code)) << c.What;
}

TEST_F(DepexTest, FoundProtocolsAreMarkedAndNeverLookedUpAgain) {
  // PUSH G1 is at offset 0, PUSH G2 at 17, AND at 34 and END at 35. The same record is evaluated
  // throughout, so the markers written by one call are there for the next.
  DriverRecord& driver = Driver(Program().Push(kG1).Push(kG2).Op(EFI_DEP_AND).Op(EFI_DEP_END).Code);
  EXPECT_FALSE(EvaluateDepex(driver));
  EXPECT_EQ(driver.Depex[0], EFI_DEP_PUSH);
  EFI_HANDLE g1 = archtest::InstallOnNewHandle(kG1, &Records);
  // The result is still false because of G2, yet G1 is marked: the rewriting goes by the single
  // PUSH and not by the outcome of the expression.
  EXPECT_FALSE(EvaluateDepex(driver));
  EXPECT_EQ(driver.Depex[0], 0xFF) << "G1 found: its PUSH became the marker";
  EXPECT_EQ(driver.Depex[17], EFI_DEP_PUSH);
  archtest::InstallOnNewHandle(kG2, &Records);
  EXPECT_TRUE(EvaluateDepex(driver));
  EXPECT_EQ(driver.Depex[17], 0xFF);
  // Once found, a protocol counts even after it is gone again.
  EFI_GUID g1Guid = kG1;
  // Removes the protocol itself, so a true result below can come only from the marker and not from
  // a new lookup.
  ASSERT_EQ(UninstallProtocolInterface(g1, &g1Guid, &Records), EFI_SUCCESS);
  EXPECT_TRUE(EvaluateDepex(driver));
}

TEST_F(DepexTest, AnchoredDriversAreNeverTrueByThemselves) {
  DriverRecord& before = Driver(Program().Guid(EFI_DEP_BEFORE, kG1).Op(EFI_DEP_END).Code);
  // Set by hand, since the Driver helper stores the bytes without interpreting them. Anchored
  // drivers are started through their anchor, so their own evaluation has to stay false.
  before.RunsBefore = 1;
  DriverRecord& after = Driver(Program().Guid(EFI_DEP_AFTER, kG1).Op(EFI_DEP_END).Code);
  after.RunsAfter = 1;
  EXPECT_FALSE(EvaluateDepex(before));
  EXPECT_FALSE(EvaluateDepex(after));
}

TEST_F(DepexTest, ADriverWithoutExpressionWaitsForEveryArchitecturalProtocol) {
  DriverRecord& driver = Driver({});
  // Null, and not merely empty: a zero-length expression is malformed and stays false even when
  // all architectural protocols are present.
  driver.Depex = nullptr;
  EXPECT_FALSE(EvaluateDepex(driver));
  Arch.Install();
  EXPECT_TRUE(EvaluateDepex(driver));
}

TEST_F(DepexTest, TheStackGrowsInSteps) {
  // 5000 TRUEs folded by 4999 ANDs: a stack of 5000 at its deepest.
  Program program;
  for (int i = 0; i < 5000; ++i) program.Op(EFI_DEP_TRUE);
  // Each AND takes two values and pushes one, so 4999 of them reduce the 5000 values to the single
  // result.
  for (int i = 0; i < 4999; ++i) program.Op(EFI_DEP_AND);
  program.Op(EFI_DEP_END);
  EXPECT_EQ(DepexStackCapacity(), 0u) << "nothing allocated before the first push";
  // One value is enough to allocate the first step of 4096 entries. The long program then passes
  // that limit at its 4097th push, and the values already stacked must survive the growth for the
  // result to be true.
  EXPECT_TRUE(Evaluate(Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_END).Code));
  EXPECT_EQ(DepexStackCapacity(), 4096u);
  EXPECT_TRUE(Evaluate(program.Code));
  EXPECT_EQ(DepexStackCapacity(), 8192u);
  // Only grows: a short expression later keeps the room.
  EXPECT_TRUE(Evaluate(Program().Op(EFI_DEP_TRUE).Op(EFI_DEP_END).Code));
  EXPECT_EQ(DepexStackCapacity(), 8192u);
}

}  // namespace
