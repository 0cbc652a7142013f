// Processor exception handling of the foundation: vector records filled
// from the vector hand-off HOB, the installer of the 256 handlers, and the
// dispatcher the common entry calls.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/DebugSupport.h"

inline constexpr UINTN kExceptionVectorCount = 256;
inline constexpr UINTN kExceptionStubSize = 18;
inline constexpr UINTN kHookAfterStubSize = 24;
// Offset of the vector number (a 32-bit immediate) in HookAfterStub.
inline constexpr UINTN kHookAfterVectorOffset = 1;
// The code-section twins of the records' hook-after code, one per vector:
// push the vector, jump to the hook-after entry.
inline constexpr UINTN kHookAfterEntryStubSize = 16;
// Bit n set: processor exception n pushes an error code.
inline constexpr UINT32 kErrorCodeMask = 0x20227D00;
inline constexpr UINT8 kInterruptGateType = 0x8E;  // present, DPL 0, 64-bit interrupt gate
inline constexpr UINT32 kVectorNotHandedOff = 0xFFFFFFFF;
inline constexpr UINT64 kSpinLockFree = 1;
inline constexpr UINT64 kSpinLockTaken = 2;
// Owner of a free HOOK_AFTER lock: no processor has this APIC ID.
inline constexpr UINT32 kNoLockOwner = 0xFFFFFFFF;

// One per vector; every byte is 0xFF until start-up fills the attribute.
struct VectorRecord {
  UINT64 Lock;             // 1 free, 2 taken (HOOK_AFTER only)
  UINT32 Owner;            // local APIC ID of the lock holder
  UINT32 Attribute;        // hand-off attribute, 0xFFFFFFFF when not handed off
  UINT64 PreviousHandler;  // gate address before installation
  UINT64 SavedFrame[6];    // Ss, Rsp, Rflags, Cs, Rip, exception data
  UINT8 HookAfterCode[24];
};
static_assert(sizeof(VectorRecord) == 96);
static_assert(offsetof(VectorRecord, PreviousHandler) == 16);
static_assert(offsetof(VectorRecord, SavedFrame) == 24);
static_assert(offsetof(VectorRecord, HookAfterCode) == 72);

enum SavedFrameSlot : unsigned { kFrameSs, kFrameRsp, kFrameRflags, kFrameCs, kFrameRip, kFrameExceptionData };

struct ExceptionData {
  UINTN VectorCount;
  BOOLEAN Initialized;
  VectorRecord* Vectors;
  VOID** RegisteredHandlers;
};

// What the installer reads from the entry code: where the 256 stubs are,
// how long each is, the template copied into HOOK_AFTER records, and the
// 256 hook-after stubs in the code section (kHookAfterEntryStubSize each)
// that a HOOK_AFTER first entry returns into. The records lie in data,
// which stops being executable once images are protected, so their copy of
// the template is kept as the record describes it but never run.
struct ExceptionStubTemplate {
  UINTN StubBase;
  UINTN StubSize;
  UINTN HookAfterStub;
  UINTN HookAfterStubs;
};

// The saved context the common entry passes to the dispatcher, followed by
// the two words the dispatcher fills for HOOK_BEFORE vectors.
struct ExceptionFrame {
  EFI_SYSTEM_CONTEXT_X64 Context;
  UINT64 HasErrorCode;
  UINT64 PreviousHandler;  // non-zero: the common entry jumps there instead of returning
};
static_assert(sizeof(ExceptionFrame) == 872);

// 16-byte IDT gate of long mode.
struct InterruptGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(InterruptGate) == 16);
UINT64 GateHandler(const InterruptGate& gate);

extern VectorRecord ExceptionVectors[kExceptionVectorCount];
extern ExceptionData FoundationExceptionData;
// Held while a dump is printed, so dumps of several processors do not mix.
extern UINT64 DisplayLock;

// The stubs and templates of this build (assembly in the firmware build,
// stand-in addresses on the host where the dispatcher is called directly).
ExceptionStubTemplate ImageExceptionStubs();

// Installs the handlers for data.VectorCount vectors into the IDT the IDT
// register designates.
bool InstallExceptionHandling(ExceptionData& data, const ExceptionStubTemplate& stubs);
bool InstallExceptionHandling(ExceptionData& data);
// Forgets an earlier boot's installation (the foundation calls it first).
void ResetExceptionHandling();

bool VectorHasErrorCode(UINTN vector);
const char* ExceptionName(UINTN vector);

// Called by the common entry with the vector and the saved context (which
// is the start of an ExceptionFrame).
extern "C" VOID EFIAPI ExceptionDispatcher(UINTN vector, EFI_SYSTEM_CONTEXT_X64* context);

// Prints the register dump of an exception on the debug output.
void ExceptionDump(UINTN vector, const EFI_SYSTEM_CONTEXT_X64& context);

// The loaded image an exception address lies in, for the dump. Each name
// is NULL when the image does not carry it.
struct ExceptionImage {
  UINT64 Base;
  UINT64 Size;
  UINT64 EntryPoint;
  const CHAR8* DebugName;      // file name of the CodeView record
  const EFI_GUID* FileName;    // firmware file the image came from
  const CHAR16* PathName;      // file path it was loaded from
};
// Set by the foundation's image services once they exist: finds the image
// holding `address` without taking any lock (the exception may have
// interrupted a holder). NULL: the dump says it cannot find image
// information.
using ExceptionImageFinder = BOOLEAN (*)(UINT64 address, ExceptionImage* image);
extern ExceptionImageFinder FindExceptionImage;
// The lines naming the image of `rip` and the offset in it.
void PrintExceptionImage(UINT64 rip, const ExceptionImage& image);

// Local APIC ID of the processor running this code (x2APIC or xAPIC).
UINT32 LocalApicId();
// Reads an MSR through the guest-hypervisor call of a TDX guest, where the
// MSR-read instruction would fault for most MSRs.
UINT64 GuestHypervisorReadMsr(UINT32 index);
