// The runtime switch: address conversion over an operating system's map,
// and SetVirtualAddressMap's rules (after ExitBootServices only, once, a
// map that holds every runtime image) with the runtime events it signals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/TestBoot.h"
#include "platform/runtime/VirtualMap.h"
#include "support/Library.h"

namespace {

EFI_MEMORY_DESCRIPTOR Runtime(UINT64 physical, UINT64 pages, UINT64 virtualStart) {
  return {EfiRuntimeServicesCode, physical, virtualStart, pages, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME};
}

TEST(VirtualMapTest, AddressesMoveWithTheirRuntimeRangeOnly) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = {
      {EfiConventionalMemory, 0x100000, 0xDEAD0000, 16, EFI_MEMORY_WB},  // not runtime: never used
      Runtime(0x200000, 2, 0xFFFF800000000000ull),
      Runtime(0xFFFFFFFFFFFFE000ull, 2, 0x10000),  // ends at the top of the space
  };
  struct Case {
    UINT64 Address;
    EFI_STATUS Status;
    UINT64 Expected;
  } cases[] = {
      {0x100010, EFI_NOT_FOUND, 0x100010},
      {0x200000, EFI_SUCCESS, 0xFFFF800000000000ull},
      {0x201FFF, EFI_SUCCESS, 0xFFFF800000001FFFull},
      {0x202000, EFI_NOT_FOUND, 0x202000},
      {0x1FFFFF, EFI_NOT_FOUND, 0x1FFFFF},
      {0xFFFFFFFFFFFFFFFFull, EFI_SUCCESS, 0x11FFF},
  };
  for (const auto& c : cases) {
    UINT64 address = c.Address;
    EXPECT_EQ(ConvertWithMap(map.data(), map.size() * sizeof(map[0]), sizeof(map[0]), &address), c.Status)
        << std::hex << c.Address;
    EXPECT_EQ(address, c.Expected) << std::hex << c.Address;
  }
  // A larger stride, as a newer descriptor version may have.
  std::vector<UINT8> wide(3 * 48, 0);
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(wide.data() + 48 * i, &map[i], sizeof(map[i]));
  UINT64 address = 0x201000;
  EXPECT_EQ(ConvertWithMap(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(wide.data()), wide.size(), 48, &address),
            EFI_SUCCESS);
  EXPECT_EQ(address, 0xFFFF800000001000ull);
}

// A notify function of a virtual-address-change event: converts the
// pointer its context names, and counts its calls.
struct Watcher {
  VOID* Pointer;
  EFI_STATUS Status;
  int Calls;
};
VOID EFIAPI OnVirtualChange(EFI_EVENT, VOID* context) {
  auto* watcher = static_cast<Watcher*>(context);
  ++watcher->Calls;
  watcher->Status = LibRuntimeServices->ConvertPointer(0, &watcher->Pointer);
}

class RuntimeSwitchTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    ASSERT_EQ(StartRuntimeArch(LibSystemTable), EFI_SUCCESS);
    Rt = LibSystemTable->RuntimeServices;
    Record = RuntimeArchRecord();
    // A runtime image of two pages the map must hold.
    Image.ImageBase = Pages;
    Image.ImageSize = sizeof(Pages);
    InsertTailList(&Record->ImageHead, &Image.Link);
  }
  void TearDown() override { RemoveEntryList(&Image.Link, true); }
  EFI_STATUS Switch(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, UINT32 version = EFI_MEMORY_DESCRIPTOR_VERSION) {
    auto copy = map;
    return Rt->SetVirtualAddressMap(copy.size() * sizeof(copy[0]), sizeof(copy[0]), version, copy.data());
  }
  UINT64 Base() const { return reinterpret_cast<UINT64>(Pages); }
  EFI_RUNTIME_SERVICES* Rt = nullptr;
  EFI_RUNTIME_ARCH_PROTOCOL* Record = nullptr;
  EFI_RUNTIME_IMAGE_ENTRY Image{};
  alignas(4096) UINT8 Pages[8192] = {};
};

TEST_F(RuntimeSwitchTest, TheSwitchComesOnceAfterExitBootServicesWithAMapOfEveryImage) {
  Watcher watcher{Pages + 100, EFI_ABORTED, 0};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(LibBootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &OnVirtualChange, &watcher,
                                         &event),
            EFI_SUCCESS);
  const UINT64 moved = 0x7F0000000000ull;
  const std::vector<EFI_MEMORY_DESCRIPTOR> good = {Runtime(Base(), 2, moved)};
  const std::vector<EFI_MEMORY_DESCRIPTOR> half = {Runtime(Base(), 1, moved)};

  EXPECT_EQ(Switch(good), EFI_UNSUPPORTED);  // boot services still run
  Record->AtRuntime = TRUE;
  struct Case {
    const char* What;
    EFI_STATUS Status;
  } refusals[] = {
      {"descriptor version 2", Switch(good, 2)},
      {"no map", Rt->SetVirtualAddressMap(40, 40, EFI_MEMORY_DESCRIPTOR_VERSION, nullptr)},
      {"descriptor too small", Rt->SetVirtualAddressMap(32, 32, EFI_MEMORY_DESCRIPTOR_VERSION,
                                                        const_cast<EFI_MEMORY_DESCRIPTOR*>(good.data()))},
      {"size not a multiple", Rt->SetVirtualAddressMap(60, 40, EFI_MEMORY_DESCRIPTOR_VERSION,
                                                       const_cast<EFI_MEMORY_DESCRIPTOR*>(good.data()))},
  };
  for (const auto& c : refusals) EXPECT_EQ(c.Status, EFI_INVALID_PARAMETER) << c.What;
  EXPECT_EQ(Switch(half), EFI_NO_MAPPING);  // the image's second page has no virtual address
  EXPECT_EQ(watcher.Calls, 0);
  EXPECT_FALSE(Record->VirtualMode);

  ASSERT_EQ(Switch(good), EFI_SUCCESS);
  EXPECT_TRUE(Record->VirtualMode);
  EXPECT_EQ(watcher.Calls, 1);
  EXPECT_EQ(watcher.Status, EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINT64>(watcher.Pointer), moved + 100);
  // Once only; and ConvertPointer answers only while the switch runs.
  EXPECT_EQ(Switch(good), EFI_UNSUPPORTED);
  EXPECT_EQ(watcher.Calls, 1);
  VOID* pointer = Pages;
  EXPECT_EQ(Rt->ConvertPointer(0, &pointer), EFI_NOT_FOUND);
  VOID* none = nullptr;
  EXPECT_EQ(Rt->ConvertPointer(EFI_OPTIONAL_PTR, &none), EFI_SUCCESS);
  EXPECT_EQ(Rt->ConvertPointer(0, &none), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->ConvertPointer(0, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
