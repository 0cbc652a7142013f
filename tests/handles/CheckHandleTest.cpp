// CheckHandle: pointers that are not handles are refused without being
// read. The unmapped addresses below would crash the test on any read.
#include "HandleTestSupport.h"
#include "pi/Hob.h"

namespace {

// Described to the foundation as memory-mapped I/O; nothing is mapped there.
constexpr EFI_PHYSICAL_ADDRESS kMmioBase = 0xFEC00000;

class CheckHandleTest : public HandleTest {
 protected:
  HostBootOptions Options() override {
    HostBootOptions options;
    options.AddHobs = [](HobBuilder& hobs, const HostArena&) {
      hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0, kMmioBase, 0x100000);
    };
    return options;
  }
};

TEST_F(CheckHandleTest, RefusesPointersOutsideSystemMemoryWithoutReadingThem) {
  const HostArena& arena = Boot->Arena();
  struct Case {
    const char* What;
    EFI_PHYSICAL_ADDRESS Address;
  } cases[] = {
      {"memory-mapped I/O", kMmioBase + 0x40},
      {"outside every descriptor", 0x1000},
      {"wrapping around the address space", ~0ull - 8},
      {"straddling the end of system memory", arena.End() - 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckHandle(reinterpret_cast<EFI_HANDLE>(c.Address)), EFI_INVALID_PARAMETER) << c.What;
    VOID* found = nullptr;
    EXPECT_EQ(HandleProtocol(reinterpret_cast<EFI_HANDLE>(c.Address), &kGuidA, &found), EFI_INVALID_PARAMETER)
        << c.What;
  }
  EXPECT_EQ(CheckHandle(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CheckHandleTest, AcceptsOnlyLiveRecordsInsideSystemMemory) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  EXPECT_EQ(CheckHandle(handle), EFI_SUCCESS);
  EXPECT_EQ(CheckHandle(static_cast<UINT8*>(handle) + 1), EFI_INVALID_PARAMETER) << "unaligned";
  // A record-shaped block in system memory without the signature.
  VOID* block = nullptr;
  ASSERT_EQ(AllocatePool(EfiBootServicesData, sizeof(HandleRecord), &block), EFI_SUCCESS);
  *static_cast<HandleRecord*>(block) = HandleRecord{};
  EXPECT_EQ(CheckHandle(block), EFI_INVALID_PARAMETER);
  static_cast<HandleRecord*>(block)->Signature = kHandleSignature;
  EXPECT_EQ(CheckHandle(block), EFI_SUCCESS) << "the signature is what marks a record";
  static_cast<HandleRecord*>(block)->Signature = 0;
  EXPECT_EQ(FreePool(block), EFI_SUCCESS);
  ASSERT_EQ(UninstallProtocolInterface(handle, &kGuidA, Iface(1)), EFI_SUCCESS);
  EXPECT_EQ(CheckHandle(handle), EFI_INVALID_PARAMETER) << "freed handles lose their signature";
}

}  // namespace
