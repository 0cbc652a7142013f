#include "support/cpu/host/SimMachine.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

UINT32 PmTimer::Read(UINT16, unsigned) {
  ++Reads;
  UINT32 value = Counter & 0xFFFFFF;
  Counter = (Counter + TicksPerRead) & 0xFFFFFF;
  return value;
}

namespace {
constexpr UINT8 kLcrDlab = 0x80;
constexpr UINT8 kLsrReady = 0x60;  // transmitter holding register and shift register empty
}  // namespace

UINT32 Uart16550::Read(UINT16 port, unsigned) {
  UINT16 offset = port - Base;
  UINT8 value = 0xFF;
  switch (offset) {
    case 0: value = (Lcr & kLcrDlab) ? static_cast<UINT8>(Divisor) : 0; break;
    case 1: value = (Lcr & kLcrDlab) ? static_cast<UINT8>(Divisor >> 8) : Ier; break;
    case 2: value = 0xC1; break;  // FIFOs present, no interrupt pending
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
  UINT16 offset = port - Base;
  UINT8 value = static_cast<UINT8>(raw);
  Log.push_back({true, offset, value});
  switch (offset) {
    case 0:
      if (Lcr & kLcrDlab) {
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

Machine::Machine() {
  AcpiTimer = std::make_shared<PmTimer>();
  LegacyUart = std::make_shared<Uart16550>(kLegacyUartBase);
  AttachPort(kPmTimerPort, 4, AcpiTimer);
  AttachPort(kLegacyUartBase, 8, LegacyUart);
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
void Reset() { Instance() = std::make_unique<Machine>(); }

}  // namespace sim
