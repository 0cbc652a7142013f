// Allocation-failure injection for the reliability tests: counting from the
// moment it is armed, the Nth AllocatePages or AllocatePool call fails with
// EFI_OUT_OF_RESOURCES (or every call from the Nth on), as if memory had
// run out there. Start-up never resets it, so a test arms it before a boot.
// Nothing arms it outside tests.
#pragma once

#include "uefi/Base.h"

struct AllocationFaultPlan {
  UINT64 FailAt = 0;           // 0: count only
  BOOLEAN FromThereOn = FALSE;  // fail every allocation from FailAt on
  UINT64 Seen = 0;             // allocations counted since armed
  UINT64 Failed = 0;           // allocations made to fail
};
extern AllocationFaultPlan AllocationFaults;

void ArmAllocationFaults(UINT64 failAt, bool fromThereOn);
void DisarmAllocationFaults();
// Called by AllocatePages and AllocatePool: true when this one must fail.
bool AllocationMustFail();
