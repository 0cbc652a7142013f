// Processor exceptions of image code on a booted host foundation: the real
// fault fixtures (ud2, divide by zero, a store to an unmapped address) and
// a few instructions placed in the arena raise them natively; the harness
// turns each into the foundation's exception dispatch and dump, a handed-off
// handler may resume the image, and an unhandled one ends the run as a
// fault with every database consistent.
#include <setjmp.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Builder.h"
#include "ImageTestSupport.h"
#include "Manifest.h"
#include "common/TestBoot.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "platform/host/ImageExceptions.h"
#include "support/Exceptions.h"
#include "support/cpu/host/SimMachine.h"
#include "tests/firmware/images/Fault.h"
#include "uefi/Guids.h"

namespace imgtest {
namespace {

std::string Hex16(UINT64 value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Hex(UINT64 value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(value));
  return text;
}

// Every database of the foundation passes its consistency check.
void ExpectDatabasesConsistent() {
  EXPECT_EQ(CheckMemoryMapInvariants(), nullptr);
  EXPECT_EQ(CheckPoolInvariants(), nullptr);
  EXPECT_EQ(CheckHandleDatabase(), nullptr);
  EXPECT_EQ(CheckEventDatabase(), nullptr);
  EXPECT_EQ(CheckImageServices(), nullptr);
}

// A handler of the previous phase, in the last page of the foundation's
// own image pages (arena memory no allocation hands out), with the gate of
// `vector` pointing at it and the vector handed off with `attribute`.
HostBootOptions WithPreviousHandler(UINT32 vector, UINT32 attribute, std::vector<UINT8> code) {
  HostBootOptions options;
  options.AddHobs = [vector, attribute, code](HobBuilder& hobs, const HostArena& arena) {
    const EFI_PHYSICAL_ADDRESS handler = arena.End() - 0x1000;
    std::memcpy(reinterpret_cast<void*>(handler), code.data(), code.size());
    auto* gates = reinterpret_cast<InterruptGate*>(sim::Current().IdtMemory);
    gates[vector] = {static_cast<UINT16>(handler), 0x38, 0, kInterruptGateType, static_cast<UINT16>(handler >> 16),
                     static_cast<UINT32>(handler >> 32), 0};
    const EFI_VECTOR_HANDOFF_INFO info[] = {{vector, attribute, {}}, {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}};
    hobs.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, info, sizeof(info));
  };
  return options;
}

// Previous-phase handlers for a vector without an error code: step over
// the two-byte instruction (ud2) and return from the interrupt; count the
// calls at the 32-bit word `counter` and return.
const std::vector<UINT8> kSkipTwoBytes = {0x48, 0x83, 0x04, 0x24, 0x02,  // add qword [rsp], 2
                                          0x48, 0xCF};                   // iretq
std::vector<UINT8> CountAndReturn(UINT64 counter) {
  std::vector<UINT8> code = {0x50, 0x48, 0xB8};  // push rax; mov rax, imm64
  for (unsigned i = 0; i < 8; ++i) code.push_back(static_cast<UINT8>(counter >> (8 * i)));
  code.insert(code.end(), {0xFF, 0x00,     // inc dword [rax]
                           0x58,           // pop rax
                           0x48, 0xCF});   // iretq
  return code;
}

class ImageFaultsTest : public ::testing::Test {
 protected:
  void Start(HostBootOptions options = {}) {
    Boot.reset();
    Boot = BootFoundation(std::move(options));
    Mailbox = {};
    MailboxHandle = nullptr;
    EFI_GUID guid = kFaultMailboxGuid;
    ASSERT_EQ(InstallProtocolInterface(&MailboxHandle, &guid, EFI_NATIVE_INTERFACE, &Mailbox), EFI_SUCCESS);
  }
  EFI_HANDLE Load(const char* name) {
    EFI_HANDLE handle = nullptr;
    Bytes image = Fixture(name);
    EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle), EFI_SUCCESS);
    return handle;
  }
  // Starts the image under the harness, which regains control if the
  // foundation stops; returns true when it stopped.
  bool StartHalting(EFI_HANDLE image, EFI_STATUS* status) {
    return Boot->RunUntilHalt([&] { *status = StartImage(image, nullptr, nullptr); });
  }
  // Instructions followed by `ret`, in executable arena pages, called as an
  // EFIAPI function of two arguments.
  using Snippet = UINT64(EFIAPI*)(UINT64 rcx, UINT64 rdx);
  Snippet Place(std::vector<UINT8> code) {
    code.push_back(0xC3);
    EFI_PHYSICAL_ADDRESS page = 0;
    EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &page), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void*>(page), code.data(), code.size());
    return reinterpret_cast<Snippet>(page);
  }

  std::unique_ptr<HostBoot> Boot;
  FaultMailbox Mailbox{};
  EFI_HANDLE MailboxHandle = nullptr;
};

TEST_F(ImageFaultsTest, UnhandledExceptionOfAnImageIsDumpedWithItsImageAndEndsTheRun) {
  struct Case {
    const char* Image;
    UINT32 Vector;
    const char* Head;
    UINT8 Opcode;  // first byte of the faulting instruction
  };
  const Case cases[] = {
      {"fault-ud2.efi", 6, "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!\r\n", 0x0F},
      {"fault-ud2-app.efi", 6, "!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!\r\n",
       0x0F},
      {"fault-divide.efi", 0, "!!!! X64 Exception Type - 00(#DE - Divide Error)  CPU Apic ID - 00000000 !!!!\r\n",
       0xF7},
      // A write (W) to a page (P may be either) of the processor's own
      // privilege (U clear).
      {"fault-page.efi", 14, "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!\r\n",
       0xC7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Image);
    Start();
    EFI_HANDLE image = Load(c.Image);
    ImageRecord* record = RecordOfHandle(image);
    ASSERT_NE(record, nullptr);
    const UINT64 base = reinterpret_cast<UINT64>(record->LoadedImage.ImageBase);
    const size_t serialBefore = Boot->Serial().size();
    const uint64_t raisedBefore = hostglue::RaisedExceptions();

    EFI_STATUS status = EFI_NOT_STARTED;
    ASSERT_TRUE(StartHalting(image, &status)) << "the foundation stopped at its dead loop";
    EXPECT_EQ(status, EFI_NOT_STARTED) << "StartImage never returned";
    EXPECT_EQ(hostglue::RaisedExceptions() - raisedBefore, 1u);
    ASSERT_TRUE(Boot->Faulted());
    const hostglue::FirmwareFault& fault = Boot->Fault();
    EXPECT_EQ(fault.Vector, c.Vector);
    EXPECT_GE(fault.Rip, base);
    EXPECT_LT(fault.Rip, base + record->LoadedImage.ImageSize);
    EXPECT_EQ(*reinterpret_cast<const UINT8*>(fault.Rip), c.Opcode) << "RIP is the faulting instruction";
    EXPECT_EQ(Mailbox.Entered, 1u);
    EXPECT_EQ(Mailbox.Resumed, 0u);

    const std::string dump = Boot->FaultDump();
    EXPECT_EQ(Boot->Serial().substr(serialBefore), dump);
    EXPECT_EQ(dump.rfind(c.Head, 0), 0u) << dump;
    EXPECT_NE(dump.find("RIP  - " + Hex16(fault.Rip) + ", CS  - 0000000000000038"), std::string::npos) << dump;
    EXPECT_NE(dump.find("!!!! RIP is at offset " + Hex(fault.Rip - base) + " of the image at " + Hex16(base)),
              std::string::npos)
        << dump;
    const std::string pdb = std::string(c.Image).substr(0, std::strlen(c.Image) - 4) + ".pdb";
    EXPECT_NE(dump.find("!!!! Image: " + pdb + " !!!!\r\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Can't find image information"), std::string::npos);
    if (c.Vector == 14) {
      EXPECT_EQ(fault.Address, kFaultUnmappedAddress);
      EXPECT_NE(dump.find("CR2 - " + Hex16(kFaultUnmappedAddress)), std::string::npos) << dump;
      EXPECT_EQ(fault.ErrorCode & 0x6, 0x2u) << "a write at privilege 0";
      EXPECT_NE(dump.find("ExceptionData - " + Hex16(fault.ErrorCode) + "  I:0 R:0 U:0 W:1 P:"), std::string::npos)
          << dump;
    } else {
      EXPECT_EQ(dump.find("ExceptionData"), std::string::npos);
    }
    const std::string described = DescribeFirmwareFault(fault);
    EXPECT_NE(described.find(ExceptionName(c.Vector)), std::string::npos) << described;
    EXPECT_NE(described.find("offset 0x"), std::string::npos) << described;
    EXPECT_NE(described.find(pdb), std::string::npos) << described;
    // The function and line from the image's debug file.
    EXPECT_NE(described.find(", in RaiseTheException (tests/firmware/images/Fault.cpp:"), std::string::npos)
        << described;

    EXPECT_EQ(DisplayLock, kSpinLockFree);
    ExpectDatabasesConsistent();
    // The next run under the harness starts without a fault.
    EXPECT_FALSE(Boot->RunUntilHalt([] {}));
    EXPECT_FALSE(Boot->Faulted());
  }
}

TEST_F(ImageFaultsTest, ImageOfAnAddressIsFoundOnlyInsideALoadedImage) {
  Start();
  EFI_HANDLE image = Load("fault-ud2.efi");
  ImageRecord* record = RecordOfHandle(image);
  ASSERT_NE(record, nullptr);
  const UINT64 base = reinterpret_cast<UINT64>(record->LoadedImage.ImageBase);
  const UINT64 size = record->LoadedImage.ImageSize;
  struct Case {
    UINT64 Address;
    bool Found;
  };
  for (const Case& c : {Case{base, true}, Case{base + size - 1, true}, Case{base - 1, false}, Case{base + size, false}}) {
    SCOPED_TRACE(c.Address - base);
    ExceptionImage found{};
    EXPECT_EQ(FindLoadedImageAt(c.Address, &found) != FALSE, c.Found);
    if (!c.Found) continue;
    EXPECT_EQ(found.Base, base);
    EXPECT_EQ(found.Size, size);
    EXPECT_EQ(found.EntryPoint, reinterpret_cast<UINT64>(record->EntryPoint));
    EXPECT_STREQ(found.DebugName, "fault-ud2.pdb");
    EXPECT_EQ(found.FileName, nullptr) << "loaded from a buffer: no file";
  }
  // While the debug table is being changed it is not walked.
  ExceptionImage found{};
  const UINT32 status = DebugImageInfoTableHeader.UpdateStatus;
  DebugImageInfoTableHeader.UpdateStatus = status | EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS;
  EXPECT_FALSE(FindLoadedImageAt(base, &found));
  DebugImageInfoTableHeader.UpdateStatus = status;
  // Unloaded, it is no longer found.
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(FindLoadedImageAt(base, &found));
}

TEST_F(ImageFaultsTest, DriverFaultingInTheDispatcherEndsTheBootAsAFault) {
  const char* manifest = R"(
name 11111111-0000-4000-8000-0000000000f7
file driver 2b7e4c90-61d3-4f0a-9c15-834ae207b600
  section depex TRUE
  section pe32 file fault-ud2.efi
)";
  fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "faults.fvm", FW_IMAGE_DIR);
  HostBootOptions options;
  options.Volumes.push_back({"faults", fvbuild::BuildVolume(parsed.volume)});
  HostBoot boot(std::move(options));
  EXPECT_FALSE(boot.Boot());
  ASSERT_TRUE(boot.Faulted());
  EXPECT_EQ(boot.Fault().Vector, 6u);
  EXPECT_EQ(boot.Error().rfind("the firmware faulted: #UD - Invalid Opcode (vector 6)", 0), 0u) << boot.Error();
  EXPECT_NE(boot.Error().find("(fault-ud2.pdb)"), std::string::npos) << boot.Error();
  EXPECT_NE(boot.Error().find(", in RaiseTheException (tests/firmware/images/Fault.cpp:23)"), std::string::npos)
      << boot.Error();
  // Without the debug files the report still names the image and offset.
  ASSERT_EQ(setenv("FW_IMAGE_SYMBOLS", "/nonexistent", 1), 0);
  const std::string unnamed = DescribeFirmwareFault(boot.Fault());
  unsetenv("FW_IMAGE_SYMBOLS");
  EXPECT_NE(unnamed.find("offset 0x"), std::string::npos) << unnamed;
  EXPECT_EQ(unnamed.find(", in "), std::string::npos) << unnamed;
  const std::string dump = boot.FaultDump();
  EXPECT_NE(dump.find("!!!! Image: fault-ud2.pdb !!!!\r\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("!!!! Image file: 2B7E4C90-61D3-4F0A-9C15-834AE207B600 !!!!\r\n"), std::string::npos) << dump;
  ExpectDatabasesConsistent();
}

TEST_F(ImageFaultsTest, HookBeforeHandlerThatStepsOverTheInstructionResumesTheImage) {
  Start(WithPreviousHandler(6, EFI_VECTOR_HANDOFF_HOOK_BEFORE, kSkipTwoBytes));
  EFI_HANDLE image = Load("fault-ud2.efi");
  const size_t serialBefore = Boot->Serial().size();
  EFI_STATUS status = EFI_NOT_STARTED;
  EXPECT_FALSE(StartHalting(image, &status)) << "the image went on and returned";
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_FALSE(Boot->Faulted());
  EXPECT_EQ(Mailbox.Entered, 1u);
  EXPECT_EQ(Mailbox.Resumed, 1u);
  // The foundation dumps a HOOK_BEFORE exception, then the handler runs.
  const std::string printed = Boot->Serial().substr(serialBefore);
  EXPECT_NE(printed.find("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("!!!! Image: fault-ud2.pdb !!!!"), std::string::npos) << printed;
  ExpectDatabasesConsistent();
}

TEST_F(ImageFaultsTest, ResumedContextKeepsTheRegistersAndTheSseState) {
  Start(WithPreviousHandler(6, EFI_VECTOR_HANDOFF_HOOK_BEFORE, kSkipTwoBytes));
  // mov rax, rcx; movq xmm0, rdx; ud2; movq r8, xmm0; xor rax, r8; interrupts on
  sim::Current().Regs.Flags |= kFlagsInterruptEnable;
  Snippet snippet = Place({0x48, 0x89, 0xC8, 0x66, 0x48, 0x0F, 0x6E, 0xC2, 0x0F, 0x0B, 0x66, 0x49, 0x0F, 0x7E, 0xC0,
                           0x4C, 0x31, 0xC0});
  EXPECT_EQ(snippet(0x1234567800000000ull, 0x00000000ABCDEF01ull), 0x12345678ABCDEF01ull);
  EXPECT_NE(sim::Current().Regs.Flags & kFlagsInterruptEnable, 0u) << "the interrupt flag came back with the context";
}

TEST_F(ImageFaultsTest, HookBeforeHandlerOfAVectorWithAnErrorCodeFindsItOnTopOfItsFrame) {
  // pop rax (the error code); add qword [rsp], 2; iretq
  Start(WithPreviousHandler(13, EFI_VECTOR_HANDOFF_HOOK_BEFORE, {0x58, 0x48, 0x83, 0x04, 0x24, 0x02, 0x48, 0xCF}));
  // mov eax, 0x1234; mov ds, ax: a selector of an empty descriptor table,
  // refused with the selector as the error code.
  Snippet snippet = Place({0xB8, 0x34, 0x12, 0x00, 0x00, 0x8E, 0xD8});
  const size_t serialBefore = Boot->Serial().size();
  UINT64 result = 0;
  EXPECT_FALSE(Boot->RunUntilHalt([&] { result = snippet(0, 0); }));
  EXPECT_EQ(result, 0x1234u);
  const std::string printed = Boot->Serial().substr(serialBefore);
  EXPECT_NE(printed.find("!!!! X64 Exception Type - 0D(#GP - General Protection)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ExceptionData - 0000000000001234\r\n"), std::string::npos) << printed;
}

TEST_F(ImageFaultsTest, HookAfterPreviousHandlerRunsThenTheFoundationDumpsAndStops) {
  UINT32 calls = 0;
  Start(WithPreviousHandler(6, EFI_VECTOR_HANDOFF_HOOK_AFTER, CountAndReturn(reinterpret_cast<UINT64>(&calls))));
  EFI_HANDLE image = Load("fault-ud2.efi");
  ImageRecord* record = RecordOfHandle(image);
  ASSERT_NE(record, nullptr);
  EFI_STATUS status = EFI_NOT_STARTED;
  ASSERT_TRUE(StartHalting(image, &status));
  EXPECT_EQ(calls, 1u) << "the previous handler ran first";
  ASSERT_TRUE(Boot->Faulted());
  EXPECT_EQ(Boot->Fault().Vector, 6u);
  EXPECT_EQ(*reinterpret_cast<const UINT16*>(Boot->Fault().Rip), 0x0B0Fu) << "the interrupted ud2 is reported";
  const std::string dump = Boot->FaultDump();
  EXPECT_NE(dump.find("RIP  - " + Hex16(Boot->Fault().Rip)), std::string::npos) << dump;
  EXPECT_NE(dump.find("!!!! Image: fault-ud2.pdb !!!!"), std::string::npos) << dump;
  EXPECT_EQ(ExceptionVectors[6].Lock, kSpinLockFree) << "the re-entry released the record";
  ExpectDatabasesConsistent();
}

TEST_F(ImageFaultsTest, EachFaultKindReachesItsVectorWithTheInterruptedRegisters) {
  struct Case {
    const char* What;
    std::vector<UINT8> Code;  // rcx, rdx: the values to see in R8 and R9
    UINT32 Vector;
    bool ErrorCodeLine;
    INT64 RipFromStart;  // where RIP points, from the snippet's start
  };
  const std::vector<UINT8> setRegisters = {0x49, 0x89, 0xC8, 0x49, 0x89, 0xD1};  // mov r8, rcx; mov r9, rdx
  auto with = [&](std::vector<UINT8> tail) {
    std::vector<UINT8> code = setRegisters;
    code.insert(code.end(), tail.begin(), tail.end());
    return code;
  };
  const Case cases[] = {
      {"int3 (a trap: RIP after it)", with({0xCC}), 3, false, 7},
      {"ud2", with({0x0F, 0x0B}), 6, false, 6},
      {"int 6 (a software interrupt: RIP after it)", with({0xCD, 0x06}), 6, false, 8},
      // mov rax, 0x8000000000000000; mov [rax], eax: a non-canonical address
      {"general protection", with({0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x89, 0x00}), 13, true, 16},
      // xor ecx, ecx; xor edx, edx; div ecx
      {"divide error", with({0x31, 0xC9, 0x31, 0xD2, 0xF7, 0xF1}), 0, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Start();
    Snippet snippet = Place(c.Code);
    ASSERT_TRUE(Boot->RunUntilHalt([&] { snippet(0xAAAA5555AAAA5555ull, 0x0123456789ABCDEFull); }));
    ASSERT_TRUE(Boot->Faulted());
    EXPECT_EQ(Boot->Fault().Vector, c.Vector);
    EXPECT_EQ(Boot->Fault().Rip, reinterpret_cast<UINT64>(snippet) + c.RipFromStart);
    const std::string dump = Boot->FaultDump();
    EXPECT_EQ(dump.rfind("!!!! X64 Exception Type - " + Hex16(c.Vector).substr(14) + "(" + ExceptionName(c.Vector), 0),
              0u)
        << dump;
    EXPECT_NE(dump.find("R8   - AAAA5555AAAA5555, R9  - 0123456789ABCDEF"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("ExceptionData - ") != std::string::npos, c.ErrorCodeLine) << dump;
    // Arena pages of no image: the dump says so.
    EXPECT_NE(dump.find("!!!! Can't find image information. !!!!"), std::string::npos) << dump;
    ExpectDatabasesConsistent();
  }
}

TEST_F(ImageFaultsTest, DumpShowsEveryGeneralRegisterOfTheInterruptedCode) {
  Start();
  // movabs of a value of its own into every general register but RSP, then
  // ud2. The callee-saved registers need not survive: the harness resumes
  // its own saved context.
  auto value = [](unsigned n) { return 0x1000000000000000ull * (n + 1) + 0x0101 * n; };
  std::vector<UINT8> code;
  for (unsigned n = 0; n < 16; ++n) {
    if (n == 4) continue;
    code.push_back(static_cast<UINT8>(0x48 | (n >> 3)));
    code.push_back(static_cast<UINT8>(0xB8 + (n & 7)));
    for (unsigned i = 0; i < 8; ++i) code.push_back(static_cast<UINT8>(value(n) >> (8 * i)));
  }
  code.insert(code.end(), {0x0F, 0x0B});
  Snippet snippet = Place(code);
  ASSERT_TRUE(Boot->RunUntilHalt([&] { snippet(0, 0); }));
  ASSERT_TRUE(Boot->Faulted());
  const std::string dump = Boot->FaultDump();
  auto v = [&](unsigned n) { return Hex16(value(n)); };
  for (const std::string& line :
       {"RAX  - " + v(0) + ", RCX - " + v(1) + ", RDX - " + v(2) + "\r\n",
        "RBX  - " + v(3) + ", RSP - ",  // RSP: the host stack
        ", RBP - " + v(5) + "\r\n", "RSI  - " + v(6) + ", RDI - " + v(7) + "\r\n",
        "R8   - " + v(8) + ", R9  - " + v(9) + ", R10 - " + v(10) + "\r\n",
        "R11  - " + v(11) + ", R12 - " + v(12) + ", R13 - " + v(13) + "\r\n",
        "R14  - " + v(14) + ", R15 - " + v(15) + "\r\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  }
}

TEST_F(ImageFaultsTest, SoftwareInterruptAboveTheExceptionsIsIgnoredAndTheImageGoesOn) {
  Start();
  // int 0x40; mov eax, 7
  Snippet snippet = Place({0xCD, 0x40, 0xB8, 0x07, 0x00, 0x00, 0x00});
  const uint64_t raisedBefore = hostglue::RaisedExceptions();
  const size_t serialBefore = Boot->Serial().size();
  UINT64 result = 0;
  EXPECT_FALSE(Boot->RunUntilHalt([&] { result = snippet(0, 0); }));
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(hostglue::RaisedExceptions() - raisedBefore, 1u) << "dispatched";
  EXPECT_EQ(Boot->Serial().size(), serialBefore) << "no dump for an interrupt vector";
}

TEST_F(ImageFaultsTest, CallThroughABadPointerIsAnInstructionFetchPageFault) {
  Start();
  // mov eax, 0x10; call rax: nothing is mapped at page 0.
  Snippet snippet = Place({0xB8, 0x10, 0x00, 0x00, 0x00, 0xFF, 0xD0});
  ASSERT_TRUE(Boot->RunUntilHalt([&] { snippet(0, 0); }));
  ASSERT_TRUE(Boot->Faulted());
  EXPECT_EQ(Boot->Fault().Vector, 14u);
  EXPECT_EQ(Boot->Fault().Rip, 0x10u);
  EXPECT_EQ(Boot->Fault().Address, 0x10u);
  const std::string dump = Boot->FaultDump();
  EXPECT_NE(dump.find("CR2 - 0000000000000010"), std::string::npos) << dump;
  EXPECT_NE(dump.find("U:0 W:0 P:0"), std::string::npos) << dump;
  EXPECT_NE(dump.find("RIP  - 0000000000000010"), std::string::npos) << dump;
  ExpectDatabasesConsistent();
}

// Firmware code run from a host signal handler (as the emulator's timer
// tick runs notify functions) may fault: the harness regains control with
// the signal mask it had, not the handler's.
void (*SignalledCode)() = nullptr;
void RunSignalledCode(int) { SignalledCode(); }

TEST_F(ImageFaultsTest, FaultInCodeRunBySignalLeavesTheSignalMaskAsItWas) {
  Start();
  static Snippet ud2;
  ud2 = Place({0x0F, 0x0B});
  SignalledCode = [] { ud2(0, 0); };
  struct sigaction running {}, before {};
  running.sa_handler = &RunSignalledCode;
  sigemptyset(&running.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &running, &before), 0);
  EXPECT_TRUE(Boot->RunUntilHalt([] { raise(SIGUSR1); }));
  EXPECT_TRUE(Boot->Faulted());
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGUSR1)) << "the handler's mask stayed in force";
  sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(ImageFaultsTest, UnhandledExceptionWithNoHarnessShowsTheDumpAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  Snippet snippet = Place({0x0F, 0x0B});
  EXPECT_DEATH(snippet(0, 0),
               "X64 Exception Type - 06\\(#UD - Invalid Opcode\\)(.|\n)*an image faulted with no harness to return to");
}

// A fault of host code is none of the firmware's business: it goes to the
// handler that was installed before the harness (the sanitizers' report or
// the default action in real runs; a recording handler here).
sigjmp_buf HostFaultReturn;
volatile sig_atomic_t HostFaults = 0;
void RecordHostFault(int) {
  HostFaults = HostFaults + 1;
  siglongjmp(HostFaultReturn, 1);
}
__attribute__((noinline)) void HostInvalidOpcode() { __asm__ volatile("ud2"); }

TEST(ImageFaultsHost, FaultOfHostCodeGoesToTheEarlierHandler) {
  struct sigaction recording {}, before {};
  recording.sa_handler = &RecordHostFault;
  sigemptyset(&recording.sa_mask);
  ASSERT_EQ(sigaction(SIGILL, &recording, &before), 0);
  {
    auto boot = BootFoundation();
    const uint64_t raisedBefore = hostglue::RaisedExceptions();
    if (sigsetjmp(HostFaultReturn, 1) == 0) HostInvalidOpcode();
    EXPECT_EQ(HostFaults, 1);
    EXPECT_EQ(hostglue::RaisedExceptions(), raisedBefore) << "not dispatched as a firmware exception";
  }
  sigaction(SIGILL, &before, nullptr);
}

}  // namespace
}  // namespace imgtest
