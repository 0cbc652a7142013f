// Processor exception handling of the foundation: vector records filled
// from the vector hand-off HOB, and the installer of the 256 handlers.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kExceptionVectorCount = 256;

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

struct ExceptionData {
  UINTN VectorCount;
  BOOLEAN Initialized;
  VectorRecord* Vectors;
  VOID** RegisteredHandlers;
};

extern VectorRecord ExceptionVectors[kExceptionVectorCount];
extern ExceptionData FoundationExceptionData;

// Installs the handlers for FoundationExceptionData.VectorCount vectors.
// Returns false when this build has no exception handling to install.
bool InstallExceptionHandling(ExceptionData& data);
