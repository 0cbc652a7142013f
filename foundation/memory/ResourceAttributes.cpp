/*
 * Turns the resource attribute bits of a hand-off descriptor into memory-space bits by walking one
 * constant table. The function keeps no state, and a resource bit that has no row adds nothing to
 * the result.
 */
#include "foundation/memory/ResourceAttributes.h"

#include "foundation/memory/Gcd.h"
#include "pi/Hob.h"

namespace {

struct ResourceAttributeRow {
  UINT32 Resource;
  UINT64 Memory;
  // False marks the state rows (present, initialized, tested), which are left out unless the
  // caller passes `allRows`.
  bool Capability;
};

constexpr ResourceAttributeRow ResourceAttributeTable[] = {
    {EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, EFI_MEMORY_UC, true},
    {EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED, EFI_MEMORY_UCE, true},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE, EFI_MEMORY_WC, true},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE, EFI_MEMORY_WT, true},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, EFI_MEMORY_WB, true},
    {EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE, EFI_MEMORY_RP, true},
    {EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE, EFI_MEMORY_WP, true},
    {EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE, EFI_MEMORY_XP, true},
    {EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE, EFI_MEMORY_RO, true},
    {EFI_RESOURCE_ATTRIBUTE_PRESENT, kGcdPresent, false},
    {EFI_RESOURCE_ATTRIBUTE_INITIALIZED, kGcdInitialized, false},
    {EFI_RESOURCE_ATTRIBUTE_TESTED, kGcdTested, false},
    {EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, EFI_MEMORY_NV, true},
    {EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE, EFI_MEMORY_MORE_RELIABLE, true},
};
// Adding or removing a row must change this count too, or the build stops.
static_assert(sizeof(ResourceAttributeTable) / sizeof(ResourceAttributeTable[0]) == 14);

}  // namespace

UINT64 ResourceCapabilities(UINT32 resourceAttribute, bool allRows) {
  UINT64 capabilities = 0;
  for (const auto& row : ResourceAttributeTable) {
    // With the UNCACHEABLE and TESTED bits set, the result is EFI_MEMORY_UC alone, or
    // EFI_MEMORY_UC | kGcdTested when `allRows` is true.
    if ((resourceAttribute & row.Resource) != 0 && (row.Capability || allRows)) capabilities |= row.Memory;
  }
  return capabilities;
}
