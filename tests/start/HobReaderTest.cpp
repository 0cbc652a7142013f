#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/start/Hob.h"
#include "platform/hob/HobBuilder.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_GUID kNameA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kNameB = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

struct ListBuffer {
  std::vector<UINT64> Storage = std::vector<UINT64>(4096);
  HobBuilder Builder{Storage.data(), Storage.size() * 8, 0x100000, 0x200000, 0x1F0000};
};

TEST(HobReader, FirstGuidHobOfANameWins) {
  ListBuffer list;
  UINT32 first = 1, second = 2;
  list.Builder.AddGuid(kNameB, &second, sizeof(second));
  list.Builder.AddGuid(kNameA, &first, sizeof(first));
  list.Builder.AddGuid(kNameA, &second, sizeof(second));
  VOID* start = list.Builder.Finish();
  ASSERT_NE(start, nullptr);

  auto* hob = FindGuidHob(kNameA, start);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(*static_cast<const UINT32*>(GuidHobData(hob)), 1u);
  EXPECT_EQ(GuidHobDataSize(hob), 8u);  // 4 data bytes padded to the HOB's 8-byte length
  // A name that differs only in its last byte is a different name.
  auto* other = FindGuidHob(kNameB, start);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(*static_cast<const UINT32*>(GuidHobData(other)), 2u);
}

TEST(HobReader, UnusedAndUnknownHobsAreSkippedBySearches) {
  ListBuffer list;
  auto* unused = list.Builder.AddRaw(EFI_HOB_TYPE_UNUSED, sizeof(EFI_HOB_GUID_TYPE) - 8);
  // An unused HOB that still carries a GUID-HOB body must not be found.
  reinterpret_cast<EFI_HOB_GUID_TYPE*>(unused)->Name = kNameA;
  list.Builder.AddRaw(0x4242, 16);
  list.Builder.AddFv(0xFF000000, 0x10000);
  VOID* start = list.Builder.Finish();
  EXPECT_EQ(FindGuidHob(kNameA, start), nullptr);
  auto* fv = static_cast<const EFI_HOB_FIRMWARE_VOLUME*>(FindHobOfType(EFI_HOB_TYPE_FV, start));
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(fv->BaseAddress, 0xFF000000u);
}

TEST(HobReader, ListWithOnlyTheEndHobFindsNothing) {
  ListBuffer list;
  VOID* start = list.Builder.Finish();
  auto* handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(start);
  EXPECT_EQ(handoff->EfiFreeMemoryBottom - reinterpret_cast<EFI_PHYSICAL_ADDRESS>(start), 56u + 8u);
  EXPECT_EQ(FindGuidHob(kNameA, start), nullptr);
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, start), nullptr);
  EXPECT_EQ(FindFoundationModuleHob(start), nullptr);
  int visited = 0;
  ForEachHob(start, [&](const EFI_HOB_GENERIC_HEADER*) { ++visited; });
  EXPECT_EQ(visited, 1);  // the hand-off table itself
}

TEST(HobReader, WalkStopsAtAHobShorterThanItsHeader) {
  for (UINT16 badLength : {0, 4, 7}) {
    ListBuffer list;
    auto* broken = list.Builder.AddRaw(0x4242, 8);
    list.Builder.AddGuid(kNameA, nullptr, 8);
    VOID* start = list.Builder.Finish();
    broken->HobLength = badLength;
    EXPECT_EQ(FindGuidHob(kNameA, start), nullptr) << badLength;
    int visited = 0;
    ForEachHob(start, [&](const EFI_HOB_GENERIC_HEADER*) { ++visited; });
    // The hand-off table only: the broken HOB is too short to visit, and the
    // walk ends at it.
    EXPECT_EQ(visited, 1) << badLength;
  }
}

TEST(HobReader, WalkStopsAtALengthThatIsNotAWholeNumberOf8ByteSteps) {
  // Where the bad length points, a GUID HOB and an end HOB are planted
  // (misaligned): a walk that stepped there would find them.
  for (UINT16 badLength : {12, 20, 36}) {
    ListBuffer list;
    auto* broken = list.Builder.AddRaw(0x4242, 88);
    VOID* start = list.Builder.Finish();
    auto* bytes = reinterpret_cast<UINT8*>(broken);
    EFI_HOB_GUID_TYPE planted = {{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 8, 0}, kNameA};
    std::memcpy(bytes + badLength, &planted, sizeof(planted));
    const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(bytes + badLength + planted.Header.HobLength, &end, sizeof(end));
    broken->HobLength = badLength;
    EXPECT_EQ(FindGuidHob(kNameA, start), nullptr) << badLength;
    std::vector<UINT16> visited;
    ForEachHob(start, [&](const EFI_HOB_GENERIC_HEADER* hob) { visited.push_back(hob->HobType); });
    EXPECT_EQ(visited, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, 0x4242})) << badLength;
  }
}

TEST(HobReader, HobsTooShortForTheirTypeArePassedOverAndTheWalkGoesOn) {
  // A resource descriptor, a CPU HOB and a module allocation HOB cut short
  // (a whole number of 8-byte steps, so the walk can go on past them).
  struct Case {
    UINT16 type;
    UINT16 length;
  };
  const Case cases[] = {{EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 32},
                        {EFI_HOB_TYPE_CPU, 8},
                        {EFI_HOB_TYPE_MEMORY_ALLOCATION, 40},
                        {EFI_HOB_TYPE_FV3, 24}};
  for (const Case& c : cases) {
    ListBuffer list;
    list.Builder.AddRaw(c.type, c.length - sizeof(EFI_HOB_GENERIC_HEADER));
    list.Builder.AddGuid(kNameA, nullptr, 8);
    VOID* start = list.Builder.Finish();
    EXPECT_EQ(FindHobOfType(c.type, start), nullptr) << c.type;
    EXPECT_NE(FindGuidHob(kNameA, start), nullptr) << c.type;
    std::vector<UINT16> visited;
    ForEachHob(start, [&](const EFI_HOB_GENERIC_HEADER* hob) { visited.push_back(hob->HobType); });
    EXPECT_EQ(visited, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION})) << c.type;
  }
  // A module allocation HOB long enough for an allocation but not for the
  // module's name and entry point is not the foundation's module.
  ListBuffer list;
  list.Builder.AddMemoryAllocation(EFI_HOB_MEMORY_ALLOC_MODULE_GUID, 0x1C0000, 0x21000, EfiBootServicesCode);
  VOID* start = list.Builder.Finish();
  EXPECT_EQ(FindFoundationModuleHob(start), nullptr);
}

TEST(HobReader, FindsTheFoundationModuleAmongAllocations) {
  ListBuffer list;
  list.Builder.AddMemoryAllocation(EFI_HOB_MEMORY_ALLOC_STACK_GUID, 0x180000, 0x8000, EfiBootServicesData);
  list.Builder.AddModule(kNameB, 0x1C0000, 0x21000, 0x1C0400);
  VOID* start = list.Builder.Finish();
  auto* module = FindFoundationModuleHob(start);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(GuidEqual(module->ModuleName, kNameB));
  EXPECT_EQ(module->EntryPoint, 0x1C0400u);
}

TEST(HobBuilder, RefusesWhatDoesNotFitAndProducesNoList) {
  std::vector<UINT64> storage(16);  // 128 bytes: the hand-off table and little else
  HobBuilder builder(storage.data(), storage.size() * 8, 0, 0x1000, 0x1000);
  EXPECT_EQ(builder.AddGuid(kNameA, nullptr, 100), nullptr);
  EXPECT_TRUE(builder.Overflowed());
  EXPECT_EQ(builder.Finish(), nullptr);
}

}  // namespace
