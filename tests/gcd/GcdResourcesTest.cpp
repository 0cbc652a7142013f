// What a resource descriptor becomes: its GCD type and its capabilities;
// and the whole pages of a range that the memory map may take.
#include <gtest/gtest.h>

#include "foundation/memory/GcdResources.h"
#include "foundation/memory/ResourceAttributes.h"

namespace {

constexpr UINT32 kPresent = EFI_RESOURCE_ATTRIBUTE_PRESENT;
constexpr UINT32 kInitialized = EFI_RESOURCE_ATTRIBUTE_INITIALIZED;
constexpr UINT32 kTested = EFI_RESOURCE_ATTRIBUTE_TESTED;
// System memory counts as usable only with all three state bits set. The type cases below drop
// bits from this value: without the tested bit the range becomes reserved, and with none of the
// three it matches nothing.
constexpr UINT32 kUsable = kPresent | kInitialized | kTested;

// Each row passes a single resource attribute, so the expected value shows exactly which memory
// bit that attribute brings in. A conversion that let one attribute set a second bit would fail
// the equality.
TEST(GcdResources, EveryAttributeRowConverts) {
  struct Row {
    UINT32 Resource;
    UINT64 Memory;
    // False marks rows whose result depends on the GCD type: the present, initialized and tested
    // bits are recorded for reserved space but dropped for system and more reliable memory.
    bool Capability;
  } const rows[] = {
      {EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, EFI_MEMORY_UC, true},
      {EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED, EFI_MEMORY_UCE, true},
      {EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE, EFI_MEMORY_WC, true},
      {EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE, EFI_MEMORY_WT, true},
      {EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, EFI_MEMORY_WB, true},
      {EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE, EFI_MEMORY_RP, true},
      {EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE, EFI_MEMORY_WP, true},
      {EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE, EFI_MEMORY_XP, true},
      {EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE, EFI_MEMORY_RO, true},
      {kPresent, kGcdPresent, false},
      {kInitialized, kGcdInitialized, false},
      {kTested, kGcdTested, false},
      {EFI_RESOURCE_ATTRIBUTE_PERSISTABLE, EFI_MEMORY_NV, true},
      {EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE, EFI_MEMORY_MORE_RELIABLE, true},
      // Attributes that are states, not capabilities, convert to nothing.
      {EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED, 0, false},
      {EFI_RESOURCE_ATTRIBUTE_PERSISTENT, 0, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(GcdCapabilitiesOf(row.Resource, EfiGcdMemoryTypeReserved), row.Memory) << std::hex << row.Resource;
    // The same input gives different results by type. For example, kPresent yields kGcdPresent for
    // reserved space above, but 0 here and for more reliable memory below.
    EXPECT_EQ(GcdCapabilitiesOf(row.Resource, EfiGcdMemoryTypeSystemMemory), row.Capability ? row.Memory : 0)
        << std::hex << row.Resource;
    EXPECT_EQ(GcdCapabilitiesOf(row.Resource, EfiGcdMemoryTypeMoreReliable), row.Capability ? row.Memory : 0);
  }
  // Four attributes go in and one bit comes out: the three state bits of kUsable vanish and only
  // write-back is left.
  EXPECT_EQ(ResourceCapabilities(kUsable | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, false), EFI_MEMORY_WB)
      << "the initial range uses the capability rows";
}

TEST(GcdResources, DescriptorTypesAndAttributesChooseTheGcdType) {
  struct Case {
    UINT32 ResourceType, Attributes;
    bool Known;
    GcdSpace Space;
    // Holds a value of either the memory or the I/O type enumeration, widened to UINT32 so that
    // one table serves both; Space tells which one it is.
    UINT32 Type;
  } const cases[] = {
      {EFI_RESOURCE_SYSTEM_MEMORY, kUsable, true, GcdSpace::Memory, EfiGcdMemoryTypeSystemMemory},
      {EFI_RESOURCE_SYSTEM_MEMORY, kUsable | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, true, GcdSpace::Memory,
       EfiGcdMemoryTypeSystemMemory},
      {EFI_RESOURCE_SYSTEM_MEMORY, kUsable | EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE, true, GcdSpace::Memory,
       EfiGcdMemoryTypeMoreReliable},
      {EFI_RESOURCE_SYSTEM_MEMORY, kPresent | kInitialized, true, GcdSpace::Memory, EfiGcdMemoryTypeReserved},
      {EFI_RESOURCE_SYSTEM_MEMORY, kPresent, true, GcdSpace::Memory, EfiGcdMemoryTypeReserved},
      {EFI_RESOURCE_SYSTEM_MEMORY, kUsable | EFI_RESOURCE_ATTRIBUTE_PERSISTENT, true, GcdSpace::Memory,
       EfiGcdMemoryTypePersistent},
      {EFI_RESOURCE_SYSTEM_MEMORY, kUsable | EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED, false, GcdSpace::Memory, 0},
      {EFI_RESOURCE_SYSTEM_MEMORY, kUsable | EFI_RESOURCE_ATTRIBUTE_16_BIT_IO, false, GcdSpace::Memory, 0},
      {EFI_RESOURCE_SYSTEM_MEMORY, 0, false, GcdSpace::Memory, 0},
      {EFI_RESOURCE_MEMORY_MAPPED_IO, 0, true, GcdSpace::Memory, EfiGcdMemoryTypeMemoryMappedIo},
      {EFI_RESOURCE_FIRMWARE_DEVICE, 0, true, GcdSpace::Memory, EfiGcdMemoryTypeMemoryMappedIo},
      {EFI_RESOURCE_MEMORY_MAPPED_IO_PORT, 0, true, GcdSpace::Memory, EfiGcdMemoryTypeReserved},
      {EFI_RESOURCE_MEMORY_RESERVED, kUsable, true, GcdSpace::Memory, EfiGcdMemoryTypeReserved},
      {EFI_RESOURCE_MEMORY_UNACCEPTED, 0, true, GcdSpace::Memory, EfiGcdMemoryTypeUnaccepted},
      {EFI_RESOURCE_IO, 0, true, GcdSpace::Io, EfiGcdIoTypeIo},
      {EFI_RESOURCE_IO_RESERVED, 0, true, GcdSpace::Io, EfiGcdIoTypeReserved},
      {8, 0, false, GcdSpace::Memory, 0},
  };
  for (const auto& c : cases) {
    // The descriptor starts zeroed and only its type and attributes are filled in, so the expected
    // class cannot depend on where the range lies or how long it is.
    EFI_HOB_RESOURCE_DESCRIPTOR resource{};
    resource.ResourceType = c.ResourceType;
    resource.ResourceAttribute = c.Attributes;
    const GcdResourceClass result = ClassifyResource(resource);
    EXPECT_EQ(result.Known, c.Known) << c.ResourceType << " 0x" << std::hex << c.Attributes;
    // For an unknown descriptor the Space and Type columns are mere fillers, so the other result
    // fields are not compared.
    if (!c.Known) continue;
    EXPECT_EQ(result.Space, c.Space);
    // Only the type field that belongs to the expected space is read; the other one is left
    // unchecked.
    EXPECT_EQ(c.Space == GcdSpace::Memory ? static_cast<UINT32>(result.MemoryType) : static_cast<UINT32>(result.IoType),
              c.Type)
        << c.ResourceType << " 0x" << std::hex << c.Attributes;
  }
}

// End is inclusive throughout. For 0x1800 to 0x4800 the base rounds up to 0x2000 and the last
// complete page ends at 0x3FFF, which gives two pages, or a length of 0x2000.
TEST(GcdResources, WholePagesInsideARange) {
  // The highest 64-bit address. An exclusive end for a range reaching it would be 0, which is why
  // the cases give the last byte instead. From kTop - 0x17FF the base rounds up to kTop - 0xFFF
  // and leaves one page.
  constexpr UINT64 kTop = 0xFFFFFFFFFFFFFFFFull;
  struct Case {
    UINT64 Base, End;
    bool Found;
    UINT64 First, Length;
  } const cases[] = {
      {0x1000, 0x2FFF, true, 0x1000, 0x2000},
      {0x1800, 0x4800, true, 0x2000, 0x2000},  // partial pages at both ends are left out
      {0x1800, 0x2FFF, true, 0x2000, 0x1000},
      {0x1800, 0x2FFE, false, 0, 0},  // no whole page
      {0x1001, 0x1FFE, false, 0, 0},
      {kTop - 0x1FFF, kTop, true, kTop - 0x1FFF, 0x2000},  // up to the top of the space
      {kTop - 0x17FF, kTop, true, kTop - 0xFFF, 0x1000},
      {kTop - 0x7FF, kTop, false, 0, 0},  // rounding the base up would wrap
  };
  for (const auto& c : cases) {
    UINT64 first = 0, length = 0;
    EXPECT_EQ(WholePagesInside(c.Base, c.End, &first, &length), c.Found) << std::hex << c.Base << "-" << c.End;
    // When no whole page is found, the outputs carry no expectation.
    if (!c.Found) continue;
    EXPECT_EQ(first, c.First) << std::hex << c.Base;
    EXPECT_EQ(length, c.Length) << std::hex << c.Base;
  }
}

}  // namespace
