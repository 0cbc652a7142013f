/*
 * Counts allocation calls while armed and decides which of them must fail. Arming replaces the
 * plan and zeroes its counters; disarming only clears the flag, so Seen and Failed stay readable
 * afterwards.
 */
#include "foundation/memory/AllocationFaults.h"

namespace {
// Disarmed: AllocationMustFail costs one test of this flag.
bool Armed = false;
}  // namespace

AllocationFaultPlan AllocationFaults;

void ArmAllocationFaults(UINT64 failAt, bool fromThereOn) {
  AllocationFaults = AllocationFaultPlan{failAt, fromThereOn ? TRUE : FALSE, 0, 0};
  Armed = true;
}

void DisarmAllocationFaults() { Armed = false; }

bool AllocationMustFail() {
  if (!Armed) return false;
  // Counting starts at 1: with FailAt 3, the third call fails, and with FromThereOn so do the
  // fourth and later ones.
  const UINT64 index = ++AllocationFaults.Seen;
  const bool fail = AllocationFaults.FailAt != 0 &&
                    (index == AllocationFaults.FailAt || (AllocationFaults.FromThereOn && index > AllocationFaults.FailAt));
  if (fail) ++AllocationFaults.Failed;
  return fail;
}

