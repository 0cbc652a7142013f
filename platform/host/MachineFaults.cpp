#include "platform/host/MachineFaults.h"

#include <signal.h>
#include <sys/ucontext.h>

#include <cstring>

#include "platform/host/ImageExceptions.h"
#include "support/cpu/host/SimMachine.h"

namespace hostglue {
namespace {

uint64_t ArmedStart = 0;
uint64_t ArmedEnd = 0;
bool Installed = false;
// Every signal a processor exception of image code raises; the handler
// that was there before gets each fault outside the armed range.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);
struct sigaction Previous[kFaultSignalCount];
uint64_t Emulated = 0;

// x86 register number (0 rax .. 15 r15) to the ucontext slot.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

struct Decoded {
  const uint8_t* Code;
  unsigned Length = 0;    // bytes so far
  bool OperandSize16 = false;
  uint8_t Rex = 0;
  uint8_t Opcode = 0;
  bool TwoByte = false;
};

uint64_t& Reg(ucontext_t* context, unsigned number) {
  return reinterpret_cast<uint64_t&>(context->uc_mcontext.gregs[kGreg[number & 15]]);
}

uint64_t ReadRegister(ucontext_t* context, unsigned number, unsigned width, bool rex) {
  // Without a REX prefix, byte registers 4-7 are AH, CH, DH and BH.
  if (width == 1 && !rex && number >= 4 && number < 8) return (Reg(context, number - 4) >> 8) & 0xFF;
  const uint64_t value = Reg(context, number);
  return width == 8 ? value : value & ((1ull << (width * 8)) - 1);
}

void WriteRegister(ucontext_t* context, unsigned number, unsigned width, bool rex, uint64_t value) {
  if (width == 1 && !rex && number >= 4 && number < 8) {
    uint64_t& target = Reg(context, number - 4);
    target = (target & ~0xFF00ull) | ((value & 0xFF) << 8);
    return;
  }
  uint64_t& target = Reg(context, number);
  switch (width) {
    case 1: target = (target & ~0xFFull) | (value & 0xFF); break;
    case 2: target = (target & ~0xFFFFull) | (value & 0xFFFF); break;
    case 4: target = value & 0xFFFFFFFF; break;  // 32-bit writes clear the upper half
    default: target = value; break;
  }
}

// Prefixes, then the opcode (one or two bytes).
void DecodePrefixesAndOpcode(Decoded& d) {
  for (;;) {
    const uint8_t byte = d.Code[d.Length];
    if (byte == 0x66) {
      d.OperandSize16 = true;
    } else if (byte == 0x67 || byte == 0xF2 || byte == 0xF3 || byte == 0x2E || byte == 0x36 || byte == 0x3E ||
               byte == 0x26 || byte == 0x64 || byte == 0x65) {
      // Ignored: no instruction handled here depends on them.
    } else if ((byte & 0xF0) == 0x40) {
      d.Rex = byte;
      ++d.Length;
      break;  // REX comes last
    } else {
      break;
    }
    ++d.Length;
  }
  d.Opcode = d.Code[d.Length++];
  if (d.Opcode == 0x0F) {
    d.TwoByte = true;
    d.Opcode = d.Code[d.Length++];
  }
}

// Length of a ModRM operand (the ModRM byte, SIB and displacement).
unsigned ModRmLength(const uint8_t* modrm) {
  const unsigned mod = modrm[0] >> 6, rm = modrm[0] & 7;
  unsigned length = 1;
  if (mod == 3) return length;
  bool sibBase5 = false;
  if (rm == 4) {
    sibBase5 = (modrm[1] & 7) == 5;
    ++length;
  }
  if (mod == 0 && (rm == 5 || sibBase5)) length += 4;
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

sim::MmioDevice* DeviceAt(uint64_t address) {
  return sim::Current().MmioAt(address);
}

UINT32 PortRead(UINT16 port, unsigned width) {
  auto* device = sim::Current().PortAt(port);
  const UINT32 ones = width == 1 ? 0xFF : (width == 2 ? 0xFFFF : 0xFFFFFFFF);
  return device != nullptr ? device->Read(port, width) & ones : ones;
}

void PortWrite(UINT16 port, unsigned width, UINT32 value) {
  auto* device = sim::Current().PortAt(port);
  if (device != nullptr) {
    device->Write(port, width, value);
  } else {
    sim::Current().UnclaimedWrites.emplace_back(port, value);
  }
}

// A load or store of a device register: a mov form with a memory operand at
// `address`. False when the instruction is not one of those forms.
bool DeviceAccess(ucontext_t* context, Decoded& d, uint64_t address) {
  sim::MmioDevice* device = DeviceAt(address);
  if (device == nullptr) return false;
  const bool rexW = (d.Rex & 0x08) != 0, rexR = (d.Rex & 0x04) != 0;
  const uint8_t* modrm = d.Code + d.Length;
  if ((modrm[0] >> 6) == 3) return false;
  const unsigned reg = ((modrm[0] >> 3) & 7) | (rexR ? 8 : 0);
  const unsigned wide = rexW ? 8 : (d.OperandSize16 ? 2 : 4);
  const unsigned operand = ModRmLength(modrm);
  auto read = [&](unsigned width) -> uint64_t {
    if (width == 8) {
      return device->Read(address, 4) | (static_cast<uint64_t>(device->Read(address + 4, 4)) << 32);
    }
    return device->Read(address, width);
  };
  auto write = [&](unsigned width, uint64_t value) {
    if (width == 8) {
      device->Write(address, 4, static_cast<UINT32>(value));
      device->Write(address + 4, 4, static_cast<UINT32>(value >> 32));
      return;
    }
    device->Write(address, width, static_cast<UINT32>(value));
  };
  if (!d.TwoByte) {
    switch (d.Opcode) {
      case 0x8A: WriteRegister(context, reg, 1, d.Rex != 0, read(1)); break;
      case 0x8B: WriteRegister(context, reg, wide, d.Rex != 0, read(wide)); break;
      case 0x88: write(1, ReadRegister(context, reg, 1, d.Rex != 0)); break;
      case 0x89: write(wide, ReadRegister(context, reg, wide, d.Rex != 0)); break;
      case 0xC6: write(1, d.Code[d.Length + operand]); d.Length += 1; break;
      case 0xC7: {
        const unsigned immediate = d.OperandSize16 ? 2 : 4;
        uint32_t value = 0;
        std::memcpy(&value, d.Code + d.Length + operand, immediate);
        const uint64_t extended = rexW ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value))) : value;
        write(wide, extended);
        d.Length += immediate;
        break;
      }
      default: return false;
    }
  } else {
    switch (d.Opcode) {
      case 0xB6: WriteRegister(context, reg, wide, d.Rex != 0, read(1)); break;  // movzx from a byte
      case 0xB7: WriteRegister(context, reg, wide, d.Rex != 0, read(2)); break;  // movzx from a word
      default: return false;
    }
  }
  d.Length += operand;
  return true;
}

// The privileged instructions images use: port I/O, interrupt flag, hlt,
// MSRs, control and debug registers, cache flushes.
bool PrivilegedInstruction(ucontext_t* context, Decoded& d) {
  sim::Machine& machine = sim::Current();
  const unsigned wide = d.OperandSize16 ? 2 : 4;
  auto& rax = Reg(context, 0);
  const UINT16 dx = static_cast<UINT16>(Reg(context, 2));
  if (!d.TwoByte) {
    switch (d.Opcode) {
      case 0xE4: WriteRegister(context, 0, 1, false, PortRead(d.Code[d.Length], 1)); d.Length += 1; return true;
      case 0xE5: WriteRegister(context, 0, wide, false, PortRead(d.Code[d.Length], wide)); d.Length += 1; return true;
      case 0xE6: PortWrite(d.Code[d.Length], 1, rax & 0xFF); d.Length += 1; return true;
      case 0xE7: PortWrite(d.Code[d.Length], wide, static_cast<UINT32>(rax)); d.Length += 1; return true;
      case 0xEC: WriteRegister(context, 0, 1, false, PortRead(dx, 1)); return true;
      case 0xED: WriteRegister(context, 0, wide, false, PortRead(dx, wide)); return true;
      case 0xEE: PortWrite(dx, 1, rax & 0xFF); return true;
      case 0xEF: PortWrite(dx, wide, static_cast<UINT32>(rax)); return true;
      case 0xFA: machine.Regs.Flags &= ~0x200ull; return true;  // cli
      case 0xFB: machine.Regs.Flags |= 0x200ull; return true;   // sti
      case 0xF4: return true;  // hlt: the next event is whatever comes next
      default: return false;
    }
  }
  switch (d.Opcode) {
    case 0x30: {  // wrmsr
      const auto index = static_cast<UINT32>(Reg(context, 1));
      machine.Msrs[index] = (Reg(context, 2) << 32) | (rax & 0xFFFFFFFF);
      return true;
    }
    case 0x32: {  // rdmsr
      auto it = machine.Msrs.find(static_cast<UINT32>(Reg(context, 1)));
      const uint64_t value = it == machine.Msrs.end() ? 0 : it->second;
      WriteRegister(context, 0, 4, false, value & 0xFFFFFFFF);
      WriteRegister(context, 2, 4, false, value >> 32);
      return true;
    }
    case 0x08:  // invd
    case 0x09:  // wbinvd
      ++machine.Regs.CacheWriteBacks;
      return true;
    case 0x20:    // mov r64, CRn
    case 0x22:    // mov CRn, r64
    case 0x21:    // mov r64, DRn
    case 0x23: {  // mov DRn, r64
      const uint8_t modrm = d.Code[d.Length++];
      const unsigned number = ((modrm >> 3) & 7) | ((d.Rex & 0x04) ? 8 : 0);
      const unsigned reg = (modrm & 7) | ((d.Rex & 0x01) ? 8 : 0);
      UINT64* target = nullptr;
      if (d.Opcode == 0x20 || d.Opcode == 0x22) {
        switch (number) {
          case 0: target = &machine.Regs.Cr0; break;
          case 2: target = &machine.Regs.Cr2; break;
          case 3: target = &machine.Regs.Cr3; break;
          case 4: target = &machine.Regs.Cr4; break;
          default: return false;
        }
      } else {
        if (number > 7) return false;
        target = &machine.Regs.Dr[number];
      }
      if (d.Opcode == 0x20 || d.Opcode == 0x21) {
        Reg(context, reg) = *target;
      } else {
        *target = Reg(context, reg);
      }
      return true;
    }
    default:
      return false;
  }
}

// iretq of an interrupt handler in the arena (a previous phase's handler
// entered through its gate, say): it would return to privilege 0, which a
// process may not. Pops Rip, Cs, Rflags, Rsp and Ss as the processor does;
// the selectors and the interrupt flag go to the simulated machine.
bool InterruptReturn(ucontext_t* context, const Decoded& d) {
  if (d.TwoByte || d.Opcode != 0xCF || (d.Rex & 0x08) == 0) return false;
  const auto* frame = reinterpret_cast<const uint64_t*>(Reg(context, 4));
  sim::Registers& regs = sim::Current().Regs;
  context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(frame[0]);
  regs.Segments[1] = static_cast<UINT16>(frame[1]);
  regs.Flags = (regs.Flags & ~0x200ull) | (frame[2] & 0x200ull);
  context->uc_mcontext.gregs[REG_EFL] = static_cast<greg_t>(frame[2]);
  Reg(context, 4) = frame[3];
  regs.Segments[2] = static_cast<UINT16>(frame[4]);
  return true;
}

void PassOn(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // Default action: let the fault happen again with the default handler.
  // A trap reports the instruction after it, which would not trap again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  if (signal == SIGTRAP) raise(signal);
}

bool InArmedRange(uint64_t address) { return address >= ArmedStart && address < ArmedEnd; }

// An instruction fetch that faulted: RIP is the fault address itself.
bool FetchFault(int signal, const siginfo_t* info, uint64_t rip) {
  return (signal == SIGSEGV || signal == SIGBUS) && reinterpret_cast<uint64_t>(info->si_addr) == rip;
}

// Image code that called through a bad pointer ends up outside the arena;
// the return address its call left on the stack tells. The stack is read
// only when it is the one this handler runs on (no alternate signal stack),
// just above the handler's frame, so the read cannot fault.
bool CalledFromArmedRange(const ucontext_t* context) {
  const auto rsp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
  const auto frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  constexpr uint64_t kHandlerFrames = 1u << 20;
  if (rsp <= frame || rsp - frame > kHandlerFrames || (rsp & 7) != 0) return false;
  return InArmedRange(*reinterpret_cast<const uint64_t*>(rsp));
}

void OnFault(int signal, siginfo_t* info, void* raw) {
  auto* context = static_cast<ucontext_t*>(raw);
  const auto rip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  const bool fetch = FetchFault(signal, info, rip);
  const bool ours = InArmedRange(rip) || (fetch && CalledFromArmedRange(context));
  if (Installed && ContinueHookAfter(signal, context)) return;
  // An instruction to carry out (never when the instruction itself could
  // not be fetched).
  if (ours && !fetch && (signal == SIGSEGV || signal == SIGBUS)) {
    // The device models allocate: no timer tick is taken while one of them
    // runs for the faulting instruction (a waiting tick is taken at the
    // next chance, not here, with the instruction only half carried out).
    // Not around the exception path below, which may never return here.
    sim::TickMaskDepth.fetch_add(1, std::memory_order_relaxed);
    struct Unmask {
      ~Unmask() { sim::TickMaskDepth.fetch_sub(1, std::memory_order_relaxed); }
    } unmask;
    Decoded d;
    d.Code = reinterpret_cast<const uint8_t*>(rip);
    DecodePrefixesAndOpcode(d);
    const auto address = reinterpret_cast<uint64_t>(info->si_addr);
    if (InterruptReturn(context, d)) {
      ++Emulated;
      return;
    }
    if (!d.TwoByte && d.Opcode == 0xCD) {  // int imm8
      RaiseSoftwareInterrupt(d.Code[d.Length], d.Length + 1, context);
      return;
    }
    if (PrivilegedInstruction(context, d) || DeviceAccess(context, d, address)) {
      context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip + d.Length);
      ++Emulated;
      return;
    }
  }
  // Anything else an image does wrong is a processor exception of the
  // firmware, dispatched and dumped by the foundation.
  if (ours) {
    RaiseImageException(signal, info, context);
    return;
  }
  for (size_t i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) PassOn(Previous[i], signal, info, raw);
  }
}

}  // namespace

void ArmMachineFaults(uint64_t start, uint64_t end) {
  ArmedStart = start;
  ArmedEnd = end;
  if (Installed) return;
  struct sigaction action {};
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &action, &Previous[i]);
  Installed = true;
}

void DisarmMachineFaults() {
  if (!Installed) return;
  for (size_t i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &Previous[i], nullptr);
  Installed = false;
  ArmedStart = ArmedEnd = 0;
}

uint64_t EmulatedInstructions() { return Emulated; }

}  // namespace hostglue
