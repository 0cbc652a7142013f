// EFI_CPU_ARCH_PROTOCOL (PI standard, volume 2): the processor driver's
// interrupt, cache and memory-attribute services.
#pragma once

#include "uefi/Base.h"

// Describes the call table through which a processor driver offers cache maintenance, interrupt
// control, handler registration, timer reading and memory attributes. Each service is a function
// pointer that takes the protocol instance as its first argument, so a caller fetches a pointer
// from the table and hands the same table back. A handler registered here is called with an
// exception number and a union of context pointers. The assertions pin the layout, because
// provider and consumer agree on byte offsets and not on names.
struct EFI_CPU_ARCH_PROTOCOL;

// The fixed UINT32 base keeps the width of the argument independent of the compiler. The last
// enumerator is one past the real requests and serves as a bound for range checks.
enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate = 0,
  EfiCpuFlushTypeWriteBack = 1,
  EfiCpuFlushTypeInvalidate = 2,
  EfiCpuMaxFlushType = 3,
};

enum EFI_CPU_INIT_TYPE : UINT32 {
  EfiCpuInit = 0,
  EfiCpuMaxInitType = 1,
};

typedef INTN EFI_EXCEPTION_TYPE;

// The processor context handed to an interrupt handler; only the pointer of
// the running architecture is meaningful. The records themselves belong to
// the exception support and are opaque here.
struct EFI_SYSTEM_CONTEXT_EBC;
struct EFI_SYSTEM_CONTEXT_IA32;
struct EFI_SYSTEM_CONTEXT_X64;
struct EFI_SYSTEM_CONTEXT_IPF;
struct EFI_SYSTEM_CONTEXT_ARM;
struct EFI_SYSTEM_CONTEXT_AARCH64;
// The pointers overlap in the same 8 bytes, so the context travels by value as one pointer-sized
// argument. Nothing in it tells which member is live; a handler must know that from the
// architecture it was built for.
union EFI_SYSTEM_CONTEXT {
  EFI_SYSTEM_CONTEXT_EBC* SystemContextEbc;
  EFI_SYSTEM_CONTEXT_IA32* SystemContextIa32;
  EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
  EFI_SYSTEM_CONTEXT_IPF* SystemContextIpf;
  EFI_SYSTEM_CONTEXT_ARM* SystemContextArm;
  EFI_SYSTEM_CONTEXT_AARCH64* SystemContextAArch64;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

typedef VOID(EFIAPI* EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);

typedef EFI_STATUS(EFIAPI* EFI_CPU_FLUSH_DATA_CACHE)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                                     UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS(EFIAPI* EFI_CPU_ENABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_CPU_DISABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_CPU_GET_INTERRUPT_STATE)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
typedef EFI_STATUS(EFIAPI* EFI_CPU_INIT)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
typedef EFI_STATUS(EFIAPI* EFI_CPU_REGISTER_INTERRUPT_HANDLER)(EFI_CPU_ARCH_PROTOCOL* This,
                                                               EFI_EXCEPTION_TYPE InterruptType,
                                                               EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
// TimerIndex counts from 0 and has to stay below NumberOfTimers.
typedef EFI_STATUS(EFIAPI* EFI_CPU_GET_TIMER_VALUE)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue,
                                                    UINT64* TimerPeriod);
typedef EFI_STATUS(EFIAPI* EFI_CPU_SET_MEMORY_ATTRIBUTES)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                          UINT64 Length, UINT64 Attributes);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE GetInterruptState;
  EFI_CPU_INIT Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  // Eight 8-byte pointers end at offset 64; this field and the next fill the last 8 bytes, giving
  // 72 without tail padding.
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, EnableInterrupt) == 8);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DisableInterrupt) == 16);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 64);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);
