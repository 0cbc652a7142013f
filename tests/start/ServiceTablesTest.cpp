/*
 * Checks the service tables that a host boot leaves in place, and the simulated machine behind the
 * port access functions. The table tests boot the foundation, keep the boot object alive, and then
 * read or call through the global tables. The machine tests need no boot: they reset the
 * simulator, drive it through port reads and writes, and inspect the device models afterwards.
 */
#include <gtest/gtest.h>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "support/cpu/host/SimMachine.h"
#include "uefi/Guids.h"

namespace {

TEST(ServiceTables, HeadersCarryTheirSignaturesRevisionsAndSizes) {
  auto boot = BootFoundation();
  struct Case {
    const EFI_TABLE_HEADER* Header;
    const char* Signature;
    UINT32 Revision, Size;
  };
  const Case cases[] = {
      {&BootServicesTable.Hdr, "BOOTSERV", 0x0002005A, 376},
      {&DxeServicesTable.Hdr, "DXE_SERV", 0x00010046, 168},
      {&RuntimeServicesCopy->Hdr, "RUNTSERV", 0x0002005A, 136},
      {&SystemTableTemplate.Hdr, "IBI SYST", 0x0002005A, 120},
  };
  for (const auto& c : cases) {
    // The signature is a 64-bit integer whose bytes in memory spell the text. It has no
    // terminator, hence the explicit length of 8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.Header->Signature), 8), c.Signature);
    EXPECT_EQ(c.Header->Revision, c.Revision) << c.Signature;
    EXPECT_EQ(c.Header->HeaderSize, c.Size) << c.Signature;
    EXPECT_EQ(c.Header->CRC32, 0u) << c.Signature;
    EXPECT_EQ(c.Header->Reserved, 0u) << c.Signature;
  }
  EXPECT_EQ(SystemTableTemplate.BootServices, &BootServicesTable);
  EXPECT_EQ(BootServicesTable.Reserved, nullptr);
}

TEST(ServiceTables, UnprovidedServicesAnswerNotAvailableYet) {
  auto boot = BootFoundation();
  // Bits 63 and 61 are set above the code 2. The top bit is what makes EFI_ERROR treat the value
  // as an error.
  EXPECT_EQ(EFI_NOT_AVAILABLE_YET, 0xA000000000000002ull);
  EXPECT_EQ(NotAvailableYet(), EFI_NOT_AVAILABLE_YET);
  UINT64 count = 0;
  EXPECT_EQ(BootServicesTable.GetNextMonotonicCount(&count), EFI_NOT_AVAILABLE_YET);
  UINT32 crc = 0;
  EXPECT_EQ(BootServicesTable.CalculateCrc32(&count, sizeof(count), &crc), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(crc, 0u);
  EFI_TIME time;
  EXPECT_EQ(RuntimeServicesCopy->GetTime(&time, nullptr), EFI_NOT_AVAILABLE_YET);
  UINTN size = 0;
  EXPECT_EQ(RuntimeServicesCopy->GetVariable(nullptr, nullptr, nullptr, &size, nullptr), EFI_NOT_AVAILABLE_YET);
  UINT64 a, b, c;
  EXPECT_EQ(RuntimeServicesCopy->QueryVariableInfo(0, &a, &b, &c), EFI_NOT_AVAILABLE_YET);
}

TEST(ServiceTables, ResetSystemIsReplacedByTheReportingPlaceholder) {
  auto boot = BootFoundation();
  // ResetSystem returns no status, so it cannot answer EFI_NOT_AVAILABLE_YET like the other slots
  // and has a placeholder of its own.
  EXPECT_EQ(reinterpret_cast<void*>(RuntimeServicesCopy->ResetSystem), reinterpret_cast<void*>(&ResetNotReady));
  RuntimeServicesCopy->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);  // returns: nothing can reset yet
}

TEST(ServiceTables, CopyAndSetMemorySlotsWork) {
  auto boot = BootFoundation();
  char buffer[16] = "abcdefghij";
  // Source bytes 0 to 4 and destination bytes 2 to 6 overlap. A plain forward byte copy would
  // reread what it had just written and give "abababahij".
  BootServicesTable.CopyMem(buffer + 2, buffer, 5);
  EXPECT_STREQ(buffer, "ababcdehij");
  BootServicesTable.SetMem(buffer, 3, 'z');
  EXPECT_STREQ(buffer, "zzzbcdehij");
}

TEST(ServiceTables, EachBootStartsFromTheBuildTimeTables) {
  auto boot = BootFoundation();
  // A driver of the previous boot filled a slot and changed a header.
  BootServicesTable.CalculateCrc32 = nullptr;
  BootServicesTable.Hdr.CRC32 = 0xDEAD;
  RuntimeServicesCopy->GetTime = nullptr;
  // The new boot is made before the assignment destroys the old one, so the checks below also
  // cover the old boot's teardown.
  boot = BootFoundation();
  ASSERT_NE(BootServicesTable.CalculateCrc32, nullptr);
  EXPECT_EQ(BootServicesTable.Hdr.CRC32, 0u);
  ASSERT_NE(RuntimeServicesCopy->GetTime, nullptr);
}

TEST(SimulatedMachine, UartLogsRegisterProgrammingAndTransmits) {
  sim::Reset();
  auto& uart = *sim::Current().LegacyUart;
  IoWrite8(0x3FB, 0x83);  // DLAB on, 8N1
  IoWrite8(0x3F8, 0x01);  // divisor low: 115200 baud
  IoWrite8(0x3F9, 0x00);
  IoWrite8(0x3FB, 0x03);
  // With DLAB off again, the port that took the divisor's low byte now transmits, so 'A' lands in
  // Output and Divisor stays 1.
  IoWrite8(0x3F8, 'A');
  EXPECT_EQ(uart.Divisor, 1);
  EXPECT_EQ(uart.Lcr, 0x03);
  EXPECT_EQ(uart.Output, "A");
  EXPECT_EQ(IoRead8(0x3FD) & 0x20, 0x20);
  ASSERT_GE(uart.Log.size(), 5u);
  EXPECT_TRUE(uart.Log[0].IsWrite);
  EXPECT_EQ(uart.Log[0].Offset, 3);
  EXPECT_EQ(uart.Log[0].Value, 0x83);
}

TEST(SimulatedMachine, PmTimerIsA24BitCounterAndUnclaimedPortsReadAllOnes) {
  sim::Reset();
  auto& timer = *sim::Current().AcpiTimer;
  timer.Counter = 0xFFFFFE;
  timer.TicksPerRead = 3;
  EXPECT_EQ(IoRead32(0x1808), 0xFFFFFEu);
  // A read returns the counter and then advances it: 0xFFFFFE + 3 is 0x1000001, which wraps to
  // 0x000001 in 24 bits.
  EXPECT_EQ(IoRead32(0x1808), 0x000001u);
  EXPECT_EQ(IoRead8(0x80), 0xFF);
  EXPECT_EQ(IoRead16(0x1234), 0xFFFF);
  IoWrite8(0x80, 0x42);
  ASSERT_EQ(sim::Current().UnclaimedWrites.size(), 1u);
  EXPECT_EQ(sim::Current().UnclaimedWrites[0].first, 0x80);
}

}  // namespace
