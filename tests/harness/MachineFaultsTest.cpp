// Images written for real hardware run unchanged in the arena: their port
// I/O, interrupt-flag, MSR, control-register and device-register
// instructions are carried out against the simulated machine. Each case is
// a few bytes of machine code placed in the arena and called natively.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/memory/Memory.h"
#include "platform/host/MachineFaults.h"
#include "support/cpu/host/SimMachine.h"

namespace {

// A port device that answers one value and records what was written.
struct RecordingPort : sim::PortDevice {
  UINT32 Answer = 0;
  std::vector<std::pair<UINT16, UINT32>> Writes;
  UINT32 Read(UINT16, unsigned) override { return Answer; }
  void Write(UINT16 port, unsigned, UINT32 value) override { Writes.emplace_back(port, value); }
};

struct RecordingRegisters : sim::MmioDevice {
  UINT32 Answer = 0;
  std::vector<std::tuple<UINT64, unsigned, UINT32>> Writes;
  UINT32 Read(UINT64, unsigned width) override { return width == 4 ? Answer : Answer & ((1u << (width * 8)) - 1); }
  void Write(UINT64 address, unsigned width, UINT32 value) override { Writes.emplace_back(address, width, value); }
};

using Snippet = UINT64(EFIAPI*)(UINT64 rcx, UINT64 rdx);

class MachineFaultsTest : public FoundationTest {
 protected:
  // The bytes, then `ret`, in executable arena pages.
  Snippet Place(std::vector<UINT8> code) {
    code.push_back(0xC3);
    EFI_PHYSICAL_ADDRESS page = 0;
    EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &page), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void*>(page), code.data(), code.size());
    return reinterpret_cast<Snippet>(page);
  }
  std::shared_ptr<RecordingPort> Port = std::make_shared<RecordingPort>();
  std::shared_ptr<RecordingRegisters> Registers = std::make_shared<RecordingRegisters>();
  static constexpr UINT16 kPort = 0x510;
  static constexpr UINT64 kRegisters = 0xFED40000;
  void SetUp() override {
    FoundationTest::SetUp();
    sim::Current().AttachPort(kPort, 4, Port);
    sim::Current().AttachMmio(kRegisters, 0x1000, Registers);
  }
};

TEST_F(MachineFaultsTest, PortInputAndOutputReachTheDeviceModels) {
  Port->Answer = 0xA1B2C3D4;
  const UINT64 before = hostglue::EmulatedInstructions();
  struct Case {
    const char* what;
    std::vector<UINT8> code;  // rcx = port, rdx = value
    UINT64 expected;
  };
  const Case reads[] = {
      // mov rdx, rcx; xor eax, eax; in al, dx
      {"in al, dx", {0x48, 0x89, 0xCA, 0x31, 0xC0, 0xEC}, 0xD4},
      {"in ax, dx", {0x48, 0x89, 0xCA, 0x31, 0xC0, 0x66, 0xED}, 0xC3D4},
      {"in eax, dx", {0x48, 0x89, 0xCA, 0xED}, 0xA1B2C3D4},
  };
  for (const Case& c : reads) {
    EXPECT_EQ(Place(c.code)(kPort, 0), c.expected) << c.what;
  }
  // No device at the port: all ones, as on a real bus.
  EXPECT_EQ(Place({0x48, 0x89, 0xCA, 0xED})(0x4321, 0), 0xFFFFFFFFu);
  // mov eax, edx; mov rdx, rcx; out dx, eax — and out imm8, al.
  Place({0x89, 0xD0, 0x48, 0x89, 0xCA, 0xEF})(kPort, 0x12345678);
  Place({0x89, 0xD0, 0xE6, 0x80})(0, 0x5A);
  ASSERT_EQ(Port->Writes.size(), 1u);
  EXPECT_EQ(Port->Writes[0], (std::pair<UINT16, UINT32>{kPort, 0x12345678}));
  EXPECT_EQ(sim::Current().UnclaimedWrites.back(), (std::pair<UINT16, UINT32>{0x80, 0x5A}));
  EXPECT_EQ(hostglue::EmulatedInstructions() - before, 6u);
}

TEST_F(MachineFaultsTest, DeviceRegisterLoadsAndStoresReachTheModel) {
  Registers->Answer = 0xCAFEF00D;
  // mov eax, [rcx+8]; movzx eax, byte [rcx]; mov [rcx+0x10], edx; mov dword [rcx], 0x77
  EXPECT_EQ(Place({0x8B, 0x41, 0x08})(kRegisters, 0), 0xCAFEF00Du);
  EXPECT_EQ(Place({0x0F, 0xB6, 0x01})(kRegisters, 0), 0x0Du);
  Place({0x89, 0x51, 0x10})(kRegisters, 0x600D);
  Place({0xC7, 0x01, 0x77, 0x00, 0x00, 0x00})(kRegisters, 0);
  ASSERT_EQ(Registers->Writes.size(), 2u);
  EXPECT_EQ(Registers->Writes[0], std::make_tuple(kRegisters + 0x10, 4u, 0x600Du));
  EXPECT_EQ(Registers->Writes[1], std::make_tuple(kRegisters, 4u, 0x77u));
  // The chipset window with no model claiming it reads all ones.
  EXPECT_EQ(Place({0x8B, 0x01})(0xE0330618, 0), 0xFFFFFFFFu);
}

TEST_F(MachineFaultsTest, InterruptFlagMsrsAndControlRegistersAreTheSimulatedMachines) {
  Place({0xFB})(0, 0);  // sti
  EXPECT_NE(sim::Current().Regs.Flags & 0x200, 0u);
  Place({0xFA})(0, 0);  // cli
  EXPECT_EQ(sim::Current().Regs.Flags & 0x200, 0u);
  Place({0xF4})(0, 0);  // hlt returns with the next event
  // wrmsr (ecx = index, edx:eax = value), then rdmsr.
  Place({0x48, 0x89, 0xD0, 0x48, 0xC1, 0xEA, 0x20, 0x0F, 0x30})(0x1B, 0xFEE00D00ull | (1ull << 32));
  EXPECT_EQ(sim::Current().Msrs[0x1B], 0x1FEE00D00ull);
  // rdmsr; shl rdx, 32; or rax, rdx
  EXPECT_EQ(Place({0x0F, 0x32, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0})(0x1B, 0), 0x1FEE00D00ull);
  sim::Current().Regs.Cr4 = 0x6F8;
  EXPECT_EQ(Place({0x0F, 0x20, 0xE0})(0, 0), 0x6F8u);  // mov rax, cr4
  Place({0x0F, 0x22, 0xD9})(0x9000, 0);                 // mov cr3, rcx
  EXPECT_EQ(sim::Current().Regs.Cr3, 0x9000u);
}

}  // namespace
