/*
 * Models the hardware that the host build's processor primitives talk to: timer, UARTs, local APIC
 * and plain register blocks. A Machine owns the registers and two lists of address ranges, and an
 * access goes to the first range that holds its address, with the newest attachment searched
 * first. Device reads and writes change the model's own state and, for the UARTs, fill logs that
 * tests can inspect. One Machine is in force at a time, built on first use and replaced by Reset,
 * while the tick mask lives outside it and survives the replacement.
 */
#include "support/cpu/host/SimMachine.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

std::atomic<int> TickMaskDepth{0};
void (*TickUnmasked)() = nullptr;

UINT64 HostNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT64>(now.tv_sec) * 1000000000ull + static_cast<UINT64>(now.tv_nsec);
}

UINT32 PmTimer::Read(UINT16, unsigned) {
  ++Reads;
  if (FollowHostClock) {
    // The product needs 128 bits: in 64 it would overflow after about 5153 seconds. One second
    // gives 3579545 ticks, and the 24-bit result wraps about every 4.7 seconds, so callers must
    // compare readings modulo 2^24.
    const unsigned __int128 elapsed = HostNanoseconds() - StartNanoseconds;
    return static_cast<UINT32>(elapsed * 3579545u / 1000000000u) & 0xFFFFFF;
  }
  UINT32 value = Counter & 0xFFFFFF;
  Counter = (Counter + TicksPerRead) & 0xFFFFFF;
  return value;
}

namespace {
constexpr UINT8 kLcrDlab = 0x80;
constexpr UINT8 kLsrReady = 0x60;  // transmitter holding register and shift register empty
}  // namespace

UINT32 Uart16550::Read(UINT16 port, unsigned) {
  // The range attached for this device covers eight ports from Base, which keeps the offset within
  // 0 to 7.
  UINT16 offset = port - Base;
  UINT8 value = 0xFF;
  switch (offset) {
    case 0: value = (Lcr & kLcrDlab) ? static_cast<UINT8>(Divisor) : 0; break;
    case 1: value = (Lcr & kLcrDlab) ? static_cast<UINT8>(Divisor >> 8) : Ier; break;
    case 2: value = Iir; break;
    case 3: value = Lcr; break;
    case 4: value = Mcr; break;
    case 5: value = kLsrReady; break;
    case 6: value = 0xB0; break;  // DCD, DSR, CTS asserted
    case 7: value = Scratch; break;
  }
  Log.push_back({false, offset, value});
  return value;
}

void Uart16550::Write(UINT16 port, unsigned, UINT32 raw) {
  // Offset 2 is two registers: a write sets Fcr, while a read gives Iir, which writes leave alone.
  // Writes to the status registers at 5 and 6 are logged but have no other effect.
  UINT16 offset = port - Base;
  UINT8 value = static_cast<UINT8>(raw);
  Log.push_back({true, offset, value});
  switch (offset) {
    case 0:
      if (Lcr & kLcrDlab) {
        // Each half of the divisor is replaced on its own, so the two bytes may come in either
        // order: 0x1234 with 0x56 written here becomes 0x1256. While DLAB is set, nothing reaches
        // Output.
        Divisor = static_cast<UINT16>((Divisor & 0xFF00) | value);
      } else {
        Output.push_back(static_cast<char>(value));
        if (Sink) Sink(static_cast<char>(value));
      }
      break;
    case 1:
      if (Lcr & kLcrDlab) Divisor = static_cast<UINT16>((Divisor & 0x00FF) | (value << 8));
      else Ier = value;
      break;
    case 2: Fcr = value; break;
    case 3: Lcr = value; break;
    case 4: Mcr = value; break;
    case 7: Scratch = value; break;
  }
}

UINT32 MmioRegisters::Read(UINT64 address, unsigned) {
  auto it = Values.find(address);
  // A register that was neither preset nor written reads all ones, like an address with no device.
  return it == Values.end() ? 0xFFFFFFFF : it->second;
}

void MmioRegisters::Write(UINT64 address, unsigned, UINT32 value) { Values[address] = value; }

// The ID sits in the top byte, so Id 3 reads as 0x03000000.
UINT32 LocalApic::Read(UINT64 address, unsigned) { return (address & 0xFFF) == 0x20 ? static_cast<UINT32>(Id) << 24 : 0; }

SerialIoUart::SerialIoUart(UINT64 configSpace, UINT64 registers, bool wideRegisters, bool barProgrammed)
    : ConfigSpace(configSpace), Registers(registers), Wide(wideRegisters),
      Bar0(barProgrammed ? static_cast<UINT32>(registers) | 0x4 : 0x4) {}

UINT32 SerialIoUart::Read(UINT64 address, unsigned width) {
  // The window stays at the address given to the constructor: programming Bar0 does not move it,
  // and neither Command nor PowerControl gates it.
  if (address >= Registers && address < Registers + 0x1000) return ReadRegister(address - Registers);
  switch (address - ConfigSpace) {
    case 0x00: return 0x43A78086;  // a vendor and device ID
    case 0x04: return Command;
    case 0x10: return Bar0;
    case 0x14: return Bar1;
    case 0x84: return PowerControl;
    default: return 0;
  }
}

void SerialIoUart::Write(UINT64 address, unsigned width, UINT32 value) {
  if (address >= Registers && address < Registers + 0x1000) return WriteRegister(address - Registers, value);
  switch (address - ConfigSpace) {
    case 0x04: Command = value & 0xFFFF; break;
    // Dropping the low 12 bits makes BAR sizing work: after a write of all ones the register reads
    // 0xFFFFF004, which tells of a 4 KiB window. The 0x4 marks a 64-bit memory BAR.
    case 0x10: Bar0 = (value & ~0xFFFu) | 0x4; break;
    case 0x14: Bar1 = value; break;
    case 0x84: PowerControl = value; break;
  }
}

UINT32 SerialIoUart::ReadRegister(UINT64 offset) {
  if (offset == 0xFC) return Wide ? 0x44570110 : 0;
  if (offset == (Wide ? 0x204u : 0x81u)) return ResetRegister;
  // The wide layout spaces registers four bytes apart, so offset 0x0C there and offset 3 in the
  // byte layout both give register 3.
  unsigned reg = static_cast<unsigned>(Wide ? offset / 4 : offset);
  switch (reg) {
    case 0: return (Lcr & kLcrDlab) ? (Divisor & 0xFF) : 0;
    case 1: return (Lcr & kLcrDlab) ? (Divisor >> 8) : 0;
    case 3: return Lcr;
    case 4: return Mcr;
    case 31: ++StatusReads; return TransmitReady ? 0x06 : 0x04;  // transmit FIFO (not) full
    default: return 0;
  }
}

void SerialIoUart::WriteRegister(UINT64 offset, UINT32 value) {
  if (offset == (Wide ? 0x204u : 0x81u)) {
    ResetRegister = value;
    // Both layouts log this register under the number 0x100, so a test can expect the same entry
    // for either.
    Writes.push_back({0x100, value});
    return;
  }
  unsigned reg = static_cast<unsigned>(Wide ? offset / 4 : offset);
  // The log keeps the full 32-bit value, while the registers below take only its low byte.
  Writes.push_back({reg, value});
  UINT8 byte = static_cast<UINT8>(value);
  switch (reg) {
    case 0:
      if (Lcr & kLcrDlab) Divisor = static_cast<UINT16>((Divisor & 0xFF00) | byte);
      else Output.push_back(static_cast<char>(byte));
      break;
    case 1:
      if (Lcr & kLcrDlab) Divisor = static_cast<UINT16>((Divisor & 0x00FF) | (byte << 8));
      break;
    case 2: Fcr = byte; break;
    case 3: Lcr = byte; break;
    case 4: Mcr = byte; break;
  }
}

Machine::Machine() {
  AcpiTimer = std::make_shared<PmTimer>();
  LegacyUart = std::make_shared<Uart16550>(kLegacyUartBase);
  AttachPort(kPmTimerPort, 4, AcpiTimer);
  AttachPort(kLegacyUartBase, 8, LegacyUart);
  ChipsetBus = std::make_shared<OpenBus>();
  // Covers 512 MiB up to 4 GiB. It must be attached before any device inside that range, such as
  // the local APIC below, since a later attachment is found first; in the other order the bus
  // would hide the APIC.
  AttachMmio(kChipsetBusBase, 0x100000000ull - kChipsetBusBase, ChipsetBus);
  Apic = std::make_shared<LocalApic>();
  AttachMmio(kLocalApicBase, 0x1000, Apic);
  Msrs[0x1B] = kLocalApicBase | 0x900;  // boot processor, xAPIC enabled
  // The IDT register holds the address of a member of this object, so a Machine must stay where it
  // was built. The limit is the last valid byte, 256 * 16 - 1 = 4095.
  Regs.Idtr = {static_cast<UINT16>(sizeof(IdtMemory) - 1), reinterpret_cast<UINT64>(IdtMemory)};
  CpuIdModel = [](UINT32 leaf, UINT32) -> CpuIdResult {
    switch (leaf) {
      case 0: return {0x16, 0x756E6547, 0x6C65746E, 0x49656E69};  // "GenuineIntel"
      case 1: return {0x000906EA, 0x00000800, 0x00000000, 0x00000000};  // family 6, APIC id 0
      case 0x80000000: return {0x80000008, 0, 0, 0};
      case 0x80000008: return {0x00003027, 0, 0, 0};  // 39 physical, 48 linear address bits
      default: return {0, 0, 0, 0};
    }
  };
}

void Machine::AttachPort(UINT16 first, UINT16 count, std::shared_ptr<PortDevice> device) {
  // Inserting at the front lets a test put its own model over a port that is already served.
  Ports.insert(Ports.begin(), PortRange{first, count, std::move(device)});
}

void Machine::AttachMmio(UINT64 first, UINT64 length, std::shared_ptr<MmioDevice> device) {
  Mmio.insert(Mmio.begin(), MmioRange{first, length, std::move(device)});
}

PortDevice* Machine::PortAt(UINT16 port) {
  for (auto& range : Ports) {
    if (port >= range.First && port - range.First < range.Count) return range.Device.get();
  }
  return nullptr;
}

MmioDevice* Machine::MmioAt(UINT64 address) {
  for (auto& range : Mmio) {
    // Comparing the distance from First avoids computing First + Length, which could wrap for a
    // range that ends at the top of the address space.
    if (address >= range.First && address - range.First < range.Length) return range.Device.get();
  }
  return nullptr;
}

namespace {
std::unique_ptr<Machine>& Instance() {
  static std::unique_ptr<Machine> machine = std::make_unique<Machine>();
  return machine;
}
}  // namespace

Machine& Current() { return *Instance(); }
// Destroys the old machine once the new one is built, so references from Current and device
// pointers from PortAt or MmioAt must not be kept across this call. A device that someone else
// still shares lives on, but is no longer attached.
void Reset() { Instance() = std::make_unique<Machine>(); }

}  // namespace sim
