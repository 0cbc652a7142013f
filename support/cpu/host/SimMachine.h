// The simulated machine behind the processor primitives of the host build.
// Ports and memory-mapped registers are served by device models that tests
// can script; registers are plain fields. Reset() gives a fresh machine for
// every boot: nothing survives between boots.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Cpu.h"

namespace sim {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual UINT32 Read(UINT16 port, unsigned width) = 0;
  virtual void Write(UINT16 port, unsigned width, UINT32 value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual UINT32 Read(UINT64 address, unsigned width) = 0;
  virtual void Write(UINT64 address, unsigned width, UINT32 value) = 0;
};

// ACPI power-management timer: a 24-bit counter at one 32-bit port that
// advances TicksPerRead on every read (after returning the current value).
// With FollowHostClock it counts 3.579545 MHz of the host's monotonic
// clock instead (the emulator's real time).
class PmTimer : public PortDevice {
 public:
  UINT32 Counter = 0;
  UINT32 TicksPerRead = 1;
  UINT64 Reads = 0;
  bool FollowHostClock = false;
  UINT64 StartNanoseconds = 0;
  UINT32 Read(UINT16 port, unsigned width) override;
  void Write(UINT16, unsigned, UINT32) override {}
};

// 16550-compatible UART: register file with DLAB, divisor latch and a
// transmitter that is always ready. Every register access is logged so tests
// can check a programming sequence; transmitted bytes go to Output and to the
// optional sink.
class Uart16550 : public PortDevice {
 public:
  explicit Uart16550(UINT16 base) : Base(base) {}
  struct Access {
    bool IsWrite;
    UINT16 Offset;
    UINT8 Value;
  };
  UINT16 Base;
  UINT8 Ier = 0, Lcr = 0, Mcr = 0, Fcr = 0, Scratch = 0;
  UINT8 Iir = 0xC1;  // FIFOs present, no interrupt pending
  UINT16 Divisor = 0;
  std::string Output;
  std::vector<Access> Log;
  std::function<void(char)> Sink;

  UINT32 Read(UINT16 port, unsigned width) override;
  void Write(UINT16 port, unsigned width, UINT32 value) override;
};

// Reads all ones and ignores writes (counting them): what an address with
// no device behind it gives, such as an absent PCI function.
class OpenBus : public MmioDevice {
 public:
  UINT64 Writes = 0;
  UINT32 Read(UINT64, unsigned width) override { return width == 1 ? 0xFF : (width == 2 ? 0xFFFF : 0xFFFFFFFF); }
  void Write(UINT64, unsigned, UINT32) override { ++Writes; }
};

// A few 32-bit registers at fixed addresses (platform control registers).
class MmioRegisters : public MmioDevice {
 public:
  std::map<UINT64, UINT32> Values;
  UINT32 Read(UINT64 address, unsigned width) override;
  void Write(UINT64 address, unsigned width, UINT32 value) override;
};

// xAPIC register page; only the ID register (offset 0x20) is modelled.
class LocalApic : public MmioDevice {
 public:
  UINT8 Id = 0;
  UINT32 Read(UINT64 address, unsigned width) override;
  void Write(UINT64, unsigned, UINT32) override {}
};

// The platform controller hub's serial-I/O UART: its PCI configuration
// space (BAR, command, power state) and its register window at the BAR, in
// the 32-bit or the byte-wide register layout. Register writes are logged.
class SerialIoUart : public MmioDevice {
 public:
  SerialIoUart(UINT64 configSpace, UINT64 registers, bool wideRegisters, bool barProgrammed);
  UINT64 ConfigSpace, Registers;
  bool Wide;
  UINT32 Bar0, Bar1 = 0, Command = 0, PowerControl = 3;  // D3 until programmed
  UINT32 ResetRegister = 0;
  UINT8 Lcr = 0, Mcr = 0x20, Fcr = 0;  // automatic flow control on
  UINT16 Divisor = 0;
  bool TransmitReady = true;
  UINT64 StatusReads = 0;
  std::string Output;
  struct Access {
    unsigned Register;
    UINT32 Value;
  };
  std::vector<Access> Writes;

  UINT32 Read(UINT64 address, unsigned width) override;
  void Write(UINT64 address, unsigned width, UINT32 value) override;

 private:
  UINT32 ReadRegister(UINT64 offset);
  void WriteRegister(UINT64 offset, UINT32 value);
};

struct Registers {
  UINT64 Cr0 = 0x80000011, Cr2 = 0, Cr3 = 0, Cr4 = 0x00000620;
  UINT64 Dr[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x400};
  UINT16 Segments[6] = {0x30, 0x38, 0x30, 0x30, 0x30, 0x30};  // ES CS SS DS FS GS
  UINT64 Flags = 0x2;                                        // interrupts off at entry
  DescriptorTableRegister Idtr = {0xFFF, 0};
  DescriptorTableRegister Gdtr = {0x47, 0};
  UINT64 Tsc = 0;
  UINT64 TscPerRead = 1;  // added after each ReadTsc
  bool HostTsc = false;   // ReadTsc reads the host's time-stamp counter (real time)
  bool CachingEnabled = true;
  unsigned CacheWriteBacks = 0;
};

class Machine {
 public:
  Machine();
  Registers Regs;
  std::map<UINT32, UINT64> Msrs;
  std::function<CpuIdResult(UINT32, UINT32)> CpuIdModel;
  // Called by CpuDeadLoop; a harness resumes its own stack context here. If
  // unset (or if it returns), the process aborts with a message.
  std::function<void()> OnDeadLoop;
  // Counts of every primitive that only burns time, for tests.
  UINT64 Pauses = 0;

  std::shared_ptr<PmTimer> AcpiTimer;
  std::shared_ptr<Uart16550> LegacyUart;
  // Everything from the PCI Express window at 0xE0000000 to 4 GiB that no
  // model claims reads all ones.
  std::shared_ptr<OpenBus> ChipsetBus;
  std::shared_ptr<LocalApic> Apic;
  // MSR reads made through the TDX guest-hypervisor call.
  UINT64 HypervisorMsrReads = 0;
  // The interrupt descriptor table the IDT register points at (256 gates).
  alignas(16) UINT8 IdtMemory[256 * 16] = {};

  void AttachPort(UINT16 first, UINT16 count, std::shared_ptr<PortDevice> device);
  void AttachMmio(UINT64 first, UINT64 length, std::shared_ptr<MmioDevice> device);
  PortDevice* PortAt(UINT16 port);
  MmioDevice* MmioAt(UINT64 address);

  // Port accesses that reached no device (reads give all ones).
  std::vector<std::pair<UINT16, UINT32>> UnclaimedWrites;

 private:
  struct PortRange {
    UINT16 First, Count;
    std::shared_ptr<PortDevice> Device;
  };
  struct MmioRange {
    UINT64 First, Length;
    std::shared_ptr<MmioDevice> Device;
  };
  std::vector<PortRange> Ports;
  std::vector<MmioRange> Mmio;
};

inline constexpr UINT16 kPmTimerPort = 0x1808;
inline constexpr UINT16 kLegacyUartBase = 0x3F8;
inline constexpr UINT64 kChipsetBusBase = 0xE0000000;
inline constexpr UINT64 kLocalApicBase = 0xFEE00000;

// Host code that is not reentrant (the device models allocate, the serial
// echo uses stdio) runs with the timer tick held off: a tick that arrives
// meanwhile waits, and TickUnmasked (set by the emulator) delivers it when
// the outermost mask ends. A plain counter, so masking costs no system call.
extern std::atomic<int> TickMaskDepth;
extern void (*TickUnmasked)();
struct TickMask {
  TickMask() { TickMaskDepth.fetch_add(1, std::memory_order_relaxed); }
  ~TickMask() {
    if (TickMaskDepth.fetch_sub(1, std::memory_order_relaxed) == 1 && TickUnmasked != nullptr) TickUnmasked();
  }
  TickMask(const TickMask&) = delete;
  TickMask& operator=(const TickMask&) = delete;
};

// Nanoseconds of the host's monotonic clock.
UINT64 HostNanoseconds();

// The machine in force; Reset() replaces it by a fresh one with the PM timer
// at 0x1808 and the legacy UART at 0x3F8 attached.
Machine& Current();
void Reset();

}  // namespace sim
