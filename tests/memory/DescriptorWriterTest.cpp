// The indexed descriptor writer of GetMemoryMap against the scan it
// replaced: the same descriptors in the same order, for random sequences
// dense in adjacent, repeated, overlapping and empty ranges, with and
// without room for all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "foundation/memory/DescriptorWriter.h"

namespace {

// The former writer: each new descriptor is offered to every earlier one in
// index order; the first of the same type and attribute that it continues
// (at its end, tested first) or precedes grows instead.
struct ScanningWriter {
  std::vector<EFI_MEMORY_DESCRIPTOR> Out;
  size_t Capacity;
  size_t Overflow = 0;

  void Add(UINT32 type, UINT64 start, UINT64 virtualStart, UINT64 pages, UINT64 attribute) {
    const UINT64 end = start + (pages << EFI_PAGE_SHIFT);
    for (EFI_MEMORY_DESCRIPTOR& earlier : Out) {
      if (earlier.Type != type || earlier.Attribute != attribute) continue;
      const UINT64 earlierEnd = earlier.PhysicalStart + (earlier.NumberOfPages << EFI_PAGE_SHIFT);
      if (earlierEnd == start) {
        earlier.NumberOfPages += pages;
        return;
      }
      if (end == earlier.PhysicalStart) {
        earlier.PhysicalStart = start;
        earlier.VirtualStart = virtualStart;
        earlier.NumberOfPages += pages;
        return;
      }
    }
    if (Out.size() == Capacity) {
      ++Overflow;
      return;
    }
    EFI_MEMORY_DESCRIPTOR next{};
    next.Type = type;
    next.PhysicalStart = start;
    next.VirtualStart = virtualStart;
    next.NumberOfPages = pages;
    next.Attribute = attribute;
    Out.push_back(next);
  }

  void ClearProtectionAndCompact() {
    for (auto& d : Out) d.Attribute &= ~(EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO);
    std::vector<EFI_MEMORY_DESCRIPTOR> joined;
    for (const auto& d : Out) {
      if (!joined.empty()) {
        auto& last = joined.back();
        if (last.Type == d.Type && last.Attribute == d.Attribute &&
            last.PhysicalStart + (last.NumberOfPages << EFI_PAGE_SHIFT) == d.PhysicalStart) {
          last.NumberOfPages += d.NumberOfPages;
          continue;
        }
      }
      joined.push_back(d);
    }
    Out = joined;
  }
};

struct Step {
  UINT32 Type;
  UINT64 Start;
  UINT64 VirtualStart;
  UINT64 Pages;
  UINT64 Attribute;
};

// Ranges in a small window of pages, so that neighbours, repeats and
// overlaps are common; few types and attributes (protection bits among them,
// so the final compaction has work too).
std::vector<Step> RandomSteps(std::mt19937_64& random, size_t count, UINT64 windowPages) {
  const UINT32 types[] = {EfiConventionalMemory, EfiBootServicesData, EfiLoaderCode, EfiRuntimeServicesData};
  const UINT64 attributes[] = {EFI_MEMORY_WB, EFI_MEMORY_WB | EFI_MEMORY_XP, EFI_MEMORY_UC, EFI_MEMORY_WB | EFI_MEMORY_RO};
  std::vector<Step> steps;
  for (size_t i = 0; i < count; ++i) {
    Step step;
    step.Type = types[random() % 4];
    step.Attribute = attributes[random() % 4];
    step.Start = 0x100000 + (random() % windowPages) * EFI_PAGE_SIZE;
    step.Pages = random() % 10 == 0 ? 0 : 1 + random() % 4;  // empty ranges too, as a sub-page GCD range gives
    step.VirtualStart = random() % 3 == 0 ? step.Start + 0x80000000ull : 0;
    steps.push_back(step);
  }
  return steps;
}

void ExpectSameAsScanning(const std::vector<Step>& steps, size_t capacity, const char* what) {
  ScanningWriter oracle{{}, capacity};
  std::vector<UINT8> buffer((capacity + 1) * kMemoryDescriptorSize, 0);
  DescriptorWriter writer(buffer.data(), capacity);
  for (const Step& s : steps) {
    oracle.Add(s.Type, s.Start, s.VirtualStart, s.Pages, s.Attribute);
    writer.Add(s.Type, s.Start, s.VirtualStart, s.Pages, s.Attribute);
  }
  ASSERT_EQ(writer.Count, oracle.Out.size()) << what;
  ASSERT_EQ(writer.Overflow, oracle.Overflow) << what;
  oracle.ClearProtectionAndCompact();
  writer.ClearProtectionAndCompact();
  ASSERT_EQ(writer.Count, oracle.Out.size()) << what;
  for (size_t i = 0; i < oracle.Out.size(); ++i) {
    const EFI_MEMORY_DESCRIPTOR& want = oracle.Out[i];
    const EFI_MEMORY_DESCRIPTOR* got = writer.At(i);
    EXPECT_EQ(got->Type, want.Type) << what << ", descriptor " << i;
    EXPECT_EQ(got->PhysicalStart, want.PhysicalStart) << what << ", descriptor " << i;
    EXPECT_EQ(got->VirtualStart, want.VirtualStart) << what << ", descriptor " << i;
    EXPECT_EQ(got->NumberOfPages, want.NumberOfPages) << what << ", descriptor " << i;
    EXPECT_EQ(got->Attribute, want.Attribute) << what << ", descriptor " << i;
  }
  // Callers see 48-byte descriptors whose last 8 bytes are zero, and nothing
  // written past the last one.
  for (size_t at = 0; at < buffer.size(); ++at) {
    if (at >= writer.Count * kMemoryDescriptorSize || at % kMemoryDescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
      ASSERT_EQ(buffer[at], 0) << what << ": byte " << at;
    }
  }
}

TEST(DescriptorWriter, MergesLikeTheScanOverRandomSequences) {
  std::mt19937_64 random(20261225);
  struct Shape {
    const char* What;
    size_t Steps;
    UINT64 WindowPages;
    size_t Capacity;
  };
  const Shape kShapes[] = {
      {"dense window, room for all", 400, 64, 400},
      {"wide window, room for all", 2000, 4000, 2000},
      {"dense window, little room", 400, 64, 12},
      {"wide window, half the room", 2000, 4000, 700},
  };
  for (const Shape& shape : kShapes) {
    for (int run = 0; run < 20; ++run) {
      ExpectSameAsScanning(RandomSteps(random, shape.Steps, shape.WindowPages), shape.Capacity, shape.What);
      if (HasFatalFailure()) return;
    }
  }
}

// A descriptor that both continues one and precedes another grows the one
// with the lower index, at its end when both are the same descriptor.
TEST(DescriptorWriter, TheEarliestNeighbourGrows) {
  struct Case {
    const char* What;
    std::vector<Step> Steps;
  };
  const UINT64 P = EFI_PAGE_SIZE;
  const Case kCases[] = {
      {"follower written first", {{7, 3 * P, 0, 1, 0}, {7, P, 0, 1, 0}, {7, 2 * P, 0, 1, 0}}},
      {"predecessor written first", {{7, P, 0, 1, 0}, {7, 3 * P, 0, 1, 0}, {7, 2 * P, 0, 1, 0}}},
      {"other attribute in between", {{7, P, 0, 1, 8}, {7, 3 * P, 0, 1, 0}, {7, P, 0, 1, 0}, {7, 2 * P, 0, 1, 0}}},
      {"empty descriptor touching both sides", {{7, 2 * P, 0, 0, 0}, {7, 2 * P, 0, 0, 0}, {7, P, 0, 1, 0}}},
      {"the same range twice", {{4, P, 0, 2, 0}, {4, P, 0, 2, 0}, {4, 3 * P, 0, 1, 0}}},
  };
  for (const Case& c : kCases) ExpectSameAsScanning(c.Steps, 8, c.What);
}

}  // namespace
