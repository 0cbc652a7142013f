/*
 * Checks where debug text goes, how the two UART back ends are programmed and which local APIC ID
 * is reported, with a simulated machine in place of hardware. Unit tests build a small HOB list,
 * hand the address of its pointer to DebugOutputUseHobList, call the output functions and read
 * back the simulated registers or text; boot tests run the start-up through BootFoundation
 * instead. The chosen list is shared state, so a test that sets it clears it with nullptr before
 * its buffer goes away.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Startup.h"
#include "platform/hob/HobBuilder.h"
#include "support/Debug.h"
#include "support/Exceptions.h"
#include "support/cpu/host/SimMachine.h"
#include "uefi/Guids.h"

namespace {

// A hand-off list in its own buffer, with or without the configuration HOB.
class HobList {
 public:
  // List points into Buffer, so the object must outlive the use of its list, and a copy would
  // still point into the original's buffer. A null config leaves the configuration HOB out, which
  // is not the same as one full of zeros.
  explicit HobList(const std::vector<UINT8>* config) : Buffer(4096) {
    auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer.data());
    HobBuilder hobs(Buffer.data(), Buffer.size(), base, base + 0x100000, base + 0x100000);
    hobs.AddCpu(48, 16);
    if (config != nullptr) hobs.AddGuid(DebugOutputConfigHobGuid, config->data(), config->size());
    List = hobs.Finish();
  }
  VOID* List;

 private:
  std::vector<UINT8> Buffer;
};

TEST(DebugOutputFlags, ComeFromTheConfigurationHob) {
  struct Case {
    std::vector<UINT8> Data;
    UINT8 Flags;
    UINT32 Baud;
  };
  // Byte 2 picks the speed: 3 gives 9600, 4 gives 19200, 6 gives 57600, and 0, 1 and 5 give
  // 115200. Bytes 3 to 7, when not zero, set the flags 0x01, 0x02, 0x08, 0x10 and 0x20 in that
  // order. The row of 9s and 1s sets all five, which add up to 0x3B, and its first two bytes
  // change nothing.
  const Case cases[] = {
      {{0, 0, 0, 1, 0, 0, 0, 0}, 0x01, 115200},
      {{0, 0, 3, 0, 1, 0, 0, 0}, 0x02, 9600},
      {{0, 0, 4, 0, 0, 7, 0, 0}, 0x08, 19200},
      {{0, 0, 6, 0, 0, 0, 1, 0}, 0x10, 57600},
      {{0, 0, 5, 0, 0, 0, 0, 9}, 0x20, 115200},
      {{9, 9, 1, 1, 1, 1, 1, 1}, 0x3B, 115200},
      {{0, 0, 3, 1}, 0x01, 9600},  // a short HOB: the missing bytes count as 0
  };
  for (const Case& c : cases) {
    HobList hobs(&c.Data);
    DebugOutputUseHobList(&hobs.List);
    EXPECT_EQ(DebugOutputFlags(), c.Flags);
    EXPECT_EQ(LegacyUartBaudRate(), c.Baud);
  }
  DebugOutputUseHobList(nullptr);
}

TEST(DebugOutputFlags, WithoutTheHobDefaultToSerialIoAndTraceAndAreLookedForAgain) {
  HobList without(nullptr);
  const std::vector<UINT8> config = {0, 0, 3, 0, 1, 0, 0, 0};
  HobList with(&config);
  // The code under test gets the address of this variable, not the list itself, so an assignment
  // to it changes what the next lookup sees.
  VOID* current = without.List;
  DebugOutputUseHobList(&current);
  // A failed search gives the defaults without keeping them as the answer; if they were kept, the
  // second list below would go unnoticed.
  EXPECT_EQ(DebugOutputFlags(), kDefaultDebugOutputFlags);
  EXPECT_EQ(LegacyUartBaudRate(), 115200u);
  current = with.List;  // the list moved (as the foundation's copy does)
  EXPECT_EQ(DebugOutputFlags(), 0x02);
  current = without.List;
  EXPECT_EQ(DebugOutputFlags(), 0x02) << "found once, the flags are kept";
  EXPECT_EQ(LegacyUartBaudRate(), 9600u);
  DebugOutputUseHobList(nullptr);
}

// A HOB whose length is not a whole number of 8-byte steps ends the search:
// a configuration HOB planted (misaligned) where that length points is not
// taken.
TEST(DebugOutputFlags, SearchStopsAtALengthThatIsNotAWholeNumberOf8ByteSteps) {
  // None of the three is a multiple of 8. The largest puts the planted HOB at bytes 36 to 59 and
  // its data at 60 to 67, still inside the 88 bytes reserved.
  for (UINT16 badLength : {12, 20, 36}) {
    std::vector<UINT64> buffer(512);
    auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer.data());
    HobBuilder hobs(buffer.data(), buffer.size() * 8, base, base + 0x100000, base + 0x100000);
    auto* broken = hobs.AddRaw(0x4242, 88);
    VOID* list = hobs.Finish();
    ASSERT_NE(list, nullptr);
    auto* bytes = reinterpret_cast<UINT8*>(broken);
    EFI_HOB_GUID_TYPE planted = {{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 8, 0},
                                 DebugOutputConfigHobGuid};
    const UINT8 config[8] = {0, 0, 3, 1, 0, 0, 0, 0};
    std::memcpy(bytes + badLength, &planted, sizeof(planted));
    std::memcpy(bytes + badLength + sizeof(planted), config, sizeof(config));
    broken->HobLength = badLength;
    DebugOutputUseHobList(&list);
    EXPECT_EQ(DebugOutputFlags(), kDefaultDebugOutputFlags) << badLength;
    EXPECT_EQ(LegacyUartBaudRate(), 115200u) << badLength;
    DebugOutputUseHobList(nullptr);
  }
}

// The serial-I/O UART wired as the platform controller hub would place it.
std::shared_ptr<sim::SerialIoUart> AttachSerialIo(bool hidden, bool barProgrammed, bool wide) {
  auto& machine = sim::Current();
  auto control = std::make_shared<sim::MmioRegisters>();
  control->Values[0xE0330618] = hidden ? 0x4 : 0x0;
  machine.AttachMmio(0xE0330618, 4, control);
  const UINT64 config = hidden ? 0xFE031000 : 0xE00CA000;
  const UINT64 registers = barProgrammed ? 0xFE040000 : 0xFE036000;
  // One device object answers in both the configuration and the register window. Without a
  // programmed BAR the register window sits at 0xFE036000, the address that initialisation is
  // expected to put into Bar0.
  auto uart = std::make_shared<sim::SerialIoUart>(config, registers, wide, barProgrammed);
  machine.AttachMmio(config, 0x1000, uart);
  machine.AttachMmio(registers, 0x1000, uart);
  return uart;
}

HostBootOptions WithoutConfigurationHob(std::shared_ptr<sim::SerialIoUart>* uart) {
  HostBootOptions options;
  // The lambda writes through the caller's pointer while the machine is prepared, so that
  // shared_ptr must still exist when BootFoundation runs.
  options.PrepareMachine = [uart] { *uart = AttachSerialIo(false, true, true); };
  options.SerialConsoleHob = false;
  options.ReplaceHobs = [](HobBuilder& hobs, const HostArena& arena) {
    hobs.AddCpu(48, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), arena.Size());
  };
  return options;
}

TEST(DebugOutput, WithoutTheHobStartupTextGoesToTheSerialIoUartOnly) {
  std::shared_ptr<sim::SerialIoUart> uart;
  auto boot = BootFoundation(WithoutConfigurationHob(&uart));
  EXPECT_EQ(boot->Serial(), "");
  EXPECT_NE(uart->Output.find("DXE start-up  1/27 exception handling: done\r\n"), std::string::npos);
  EXPECT_NE(uart->Output.find("27/27 spin: done"), std::string::npos);
}

TEST(DebugOutput, DefaultHarnessHobShowsStartupOnTheLegacyUart) {
  auto boot = BootFoundation();
  EXPECT_EQ(DebugOutputFlags(), kDebugLegacyUart);
  EXPECT_NE(boot->Serial().find("DXE start-up  1/27 exception handling: done\r\n"), std::string::npos);
}

TEST(DebugOutput, MessagesAreCutAt255Characters) {
  auto boot = BootFoundation();
  auto& out = sim::Current().LegacyUart->Output;
  out.clear();
  std::string longText(400, 'x');
  // The limit counts the expanded text, not the two-character format: of 400 characters 255 are
  // sent, with nothing added to mark the loss.
  DebugPrint(DEBUG_INFO, "%a", longText.c_str());
  EXPECT_EQ(out, std::string(255, 'x'));
}

// Writes after the reads that decide whether to program the UART.
std::vector<std::pair<UINT16, UINT8>> ProgrammingWrites(const sim::Uart16550& uart) {
  std::vector<std::pair<UINT16, UINT8>> writes;
  for (const auto& access : uart.Log) {
    if (access.IsWrite) writes.emplace_back(access.Offset, access.Value);
  }
  return writes;
}

TEST(LegacyUart, ProgramsTheConfiguredSpeedUnlessAlreadyConfigured) {
  struct Case {
    const char* What;
    UINT8 BaudCode;
    UINT16 Divisor;
    UINT8 Lcr;
    UINT8 Iir;
    bool Programs;
    UINT16 ExpectedDivisor;
  };
  // The divisor is 115200 over the speed: 9600 gives 12, 57600 gives 2. Programming is skipped
  // only in the row where the divisor, line control 0x03 and interrupt identification 0xC1 all
  // match; one differing bit in the last, as in 0xE1 or 0xC0, is enough to program again.
  const Case cases[] = {
      {"fresh UART at 115200", 0, 0, 0, 0xC1, true, 1},
      {"fresh UART at 9600", 3, 0, 0, 0xC1, true, 12},
      {"already 115200 8N1 with FIFOs", 0, 1, 0x03, 0xC1, false, 1},
      {"right speed, 7 data bits", 0, 1, 0x02, 0xC1, true, 1},
      {"right speed, wrong divisor", 6, 1, 0x03, 0xC1, true, 2},
      {"right line, 64-byte FIFO bit set", 0, 1, 0x03, 0xE1, true, 1},
      {"right line, interrupt pending", 0, 1, 0x03, 0xC0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sim::Reset();
    const std::vector<UINT8> config = {0, 0, c.BaudCode, 0, 1, 0, 0, 0};
    HobList hobs(&config);
    DebugOutputUseHobList(&hobs.List);
    auto& uart = *sim::Current().LegacyUart;
    uart.Divisor = c.Divisor;
    uart.Lcr = c.Lcr;
    uart.Iir = c.Iir;
    LegacyUartInitialize();
    auto writes = ProgrammingWrites(uart);
    // The divisor is read with DLAB set, then the line control put back.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_pair(UINT16{3}, static_cast<UINT8>(c.Lcr | 0x80)));
    EXPECT_EQ(writes[1], std::make_pair(UINT16{3}, c.Lcr));
    writes.erase(writes.begin(), writes.begin() + 2);
    if (c.Programs) {
      // Registers 0 and 1 reach the divisor only while 0x80 is set in register 3, so both halves
      // go between the two writes to it. For 9600 that is 0 to register 1 and 12 to register 0;
      // 0x03 then closes the latch and selects 8N1.
      const std::vector<std::pair<UINT16, UINT8>> sequence = {
          {3, 0x80}, {1, static_cast<UINT8>(c.ExpectedDivisor >> 8)}, {0, static_cast<UINT8>(c.ExpectedDivisor)},
          {3, 0x03}, {2, 0x07}, {4, 0x00}};
      EXPECT_EQ(writes, sequence);
    } else {
      EXPECT_TRUE(writes.empty());
    }
    EXPECT_EQ(uart.Divisor, c.ExpectedDivisor);
    DebugOutputUseHobList(nullptr);
  }
}

TEST(LegacyUart, DebugWriteSendsTheTextAsIs) {
  sim::Reset();
  const std::vector<UINT8> config = {0, 0, 0, 0, 1, 0, 0, 0};
  HobList hobs(&config);
  DebugOutputUseHobList(&hobs.List);
  const std::string text = "a longer line than one FIFO of sixteen\n";
  EXPECT_EQ(DebugWrite(text.c_str()), text.size());
  EXPECT_EQ(sim::Current().LegacyUart->Output, text);
  DebugOutputUseHobList(nullptr);
}

// A line status register whose transmitter never empties.
class StuckLineStatus : public sim::PortDevice {
 public:
  UINT64 Reads = 0;
  UINT32 Read(UINT16, unsigned) override {
    ++Reads;
    return 0x00;
  }
  void Write(UINT16, unsigned, UINT32) override {}
};

TEST(LegacyUart, AWedgedTransmitterDropsTheTextInsteadOfHanging) {
  sim::Reset();
  const std::vector<UINT8> config = {0, 0, 0, 0, 1, 0, 0, 0};
  HobList hobs(&config);
  DebugOutputUseHobList(&hobs.List);
  auto status = std::make_shared<StuckLineStatus>();
  // 0x3FD is the line status port of the first legacy UART. Replacing just that port leaves the
  // simulated UART in place to record anything sent.
  sim::Current().AttachPort(0x3FD, 1, status);
  DebugWrite("never sent\n");
  EXPECT_EQ(sim::Current().LegacyUart->Output, "");
  // The text has 11 characters, so a full wait for each one would show 11,000,000 reads.
  EXPECT_EQ(status->Reads, 1000000u) << "one bounded wait, then the rest of the text is dropped";
  DebugOutputUseHobList(nullptr);
}

class SerialIo : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    DebugOutputUseHobList(&Hobs.List);
  }
  void TearDown() override { DebugOutputUseHobList(nullptr); }
  // Config must stay ahead of Hobs: members are initialised in this order and Hobs reads these
  // bytes. The 1 in byte 6 selects the serial-I/O UART.
  std::vector<UINT8> Config = {0, 0, 0, 0, 0, 0, 1, 0};
  HobList Hobs{&Config};
};

TEST_F(SerialIo, InitialisationTakesTheUartOutOfResetAndProgramsIt) {
  struct Case {
    const char* What;
    bool Hidden, BarProgrammed, Wide;
    UINT64 Registers;
  };
  for (Case c : {Case{"visible, 32-bit registers", false, true, true, 0xFE040000},
                 Case{"hidden, unprogrammed BAR, byte registers", true, false, false, 0xFE036000}}) {
    SCOPED_TRACE(c.What);
    sim::Reset();
    auto uart = AttachSerialIo(c.Hidden, c.BarProgrammed, c.Wide);
    SerialIoUartInitialize();
    EXPECT_EQ(uart->Bar0 & ~0xFFFu, c.Registers);
    EXPECT_EQ(uart->Command & 0x2, 0x2u) << "memory decoding";
    EXPECT_EQ(uart->PowerControl & 0x3, 0u) << "power state D0";
    EXPECT_EQ(uart->ResetRegister & 0x7, 0x7u);
    // The write to 0x100 releases the reset and has to come before the UART registers are touched.
    // The rest is the legacy order, with divisor 1 for 115200.
    const std::vector<std::pair<unsigned, UINT32>> expected = {{0x100, 0x7}, {3, 0x80}, {0, 1}, {1, 0},
                                                               {3, 0x03},    {2, 0x07}, {4, 0}};
    std::vector<std::pair<unsigned, UINT32>> writes;
    for (auto& w : uart->Writes) writes.emplace_back(w.Register, w.Value);
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(uart->Divisor, 1);
    EXPECT_EQ(DebugWrite("ok\n"), 3u);
    EXPECT_EQ(uart->Output, "ok\n");
  }
}

TEST_F(SerialIo, AnAbsentUartTakesNoWrites) {
  auto& bus = *sim::Current().ChipsetBus;
  // The full length is returned although no device took the text, unlike the full FIFO in the next
  // test, which returns 0.
  EXPECT_EQ(DebugWrite("lost"), 4u);
  EXPECT_EQ(bus.Writes, 0u);
}

TEST_F(SerialIo, AFullFifoGivesUpAfterTheBudgetUnlessFlowControlCanBeDropped) {
  sim::Current().AcpiTimer->TicksPerRead = 35;  // one poll costs two timer reads
  auto uart = AttachSerialIo(false, true, true);
  uart->TransmitReady = false;
  uart->Mcr = 0x00;
  EXPECT_EQ(DebugWrite("abc"), 0u);
  EXPECT_EQ(uart->Output, "");
  EXPECT_GE(uart->StatusReads, 100000u) << "a budget of 1,000,000 us in 10 us polls";
  EXPECT_LE(uart->StatusReads, 100003u);

  // With automatic flow control on, that is dropped, RTS raised and the
  // budget starts again.
  uart->Mcr = 0x20;
  uart->StatusReads = 0;
  EXPECT_EQ(DebugWrite("abc"), 0u);
  EXPECT_EQ(uart->Mcr, 0x02);
  // Two budgets of 100,000 polls each, one before flow control is dropped and one after. With Mcr
  // at 0 above there was nothing to drop, so one budget was the end.
  EXPECT_GE(uart->StatusReads, 200000u);
}

TEST(LocalApicId, FollowsTheApicMode) {
  struct Case {
    const char* What;
    bool X2Apic;
    UINT32 Family;
    UINT32 TopologyId;  // CPUID leaf 0xB x2APIC ID, 0 for no leaf
    bool Tdx;
    UINT32 Expected;
    UINT64 HypervisorReads;
  };
  // The APIC register gives 0x2A and MSR 0x802 gives 0x1234, so the result shows which source was
  // used. An xAPIC ID has 8 bits: a topology ID of 300 does not fit and is taken instead, while
  // 0x2B would fit and is ignored.
  const Case cases[] = {
      {"xAPIC register", false, 6, 0, false, 0x2A, 0},
      {"xAPIC, topology leaf below 256", false, 6, 0x2B, false, 0x2A, 0},
      {"xAPIC, topology leaf of 256 or more", false, 6, 300, false, 300, 0},
      {"family 5: fixed APIC base", false, 5, 0, false, 0x2A, 0},
      {"x2APIC MSR", true, 6, 0, false, 0x1234, 0},
      {"TDX guest reads MSRs through the hypervisor", true, 6, 0, true, 0x1234, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sim::Reset();
    auto& machine = sim::Current();
    machine.Apic->Id = 0x2A;
    machine.Msrs[0x802] = 0x1234;
    if (c.X2Apic) machine.Msrs[0x1B] |= 1ull << 10;
    // Family 5 parts have no APIC base MSR: its base must not be used.
    if (c.Family == 5) machine.Msrs[0x1B] = 0;
    // The earlier model is copied so that the replacement can pass on the leaves it does not
    // answer; calling machine.CpuIdModel from inside would recurse without end.
    auto base = machine.CpuIdModel;
    machine.CpuIdModel = [base, c](UINT32 leaf, UINT32 sub) -> CpuIdResult {
      if (leaf == 0) return {0x21, 0x756E6547, 0x6C65746E, 0x49656E69};
      if (leaf == 1) return {c.Family << 8, 0, 0, 0};
      if (leaf == 0xB) return c.TopologyId ? CpuIdResult{1, 1, 0x100, c.TopologyId} : CpuIdResult{0, 0, 0, 0};
      if (leaf == 0x21 && c.Tdx) return {0, 0x65746E49, 0x20202020, 0x5844546C};
      return base(leaf, sub);
    };
    EXPECT_EQ(LocalApicId(), c.Expected);
    EXPECT_EQ(machine.HypervisorMsrReads, c.HypervisorReads);
  }
}

}  // namespace
