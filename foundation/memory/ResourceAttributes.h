// Conversion of hand-off resource attributes into memory capabilities.
#pragma once

#include "uefi/Base.h"

// ORs the memory bits of every ResourceAttributeTable row whose resource bit
// is set in `resourceAttribute`: capability rows only, or every row (for
// ranges that are not system memory) when `allRows`.
UINT64 ResourceCapabilities(UINT32 resourceAttribute, bool allRows);
