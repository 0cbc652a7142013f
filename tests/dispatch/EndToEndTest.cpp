// A whole boot from a hand-off list whose volume holds real driver images:
// compressed both ways, behind dependencies on each other's protocols, an a
// priori file, BEFORE/AFTER drivers, a nested compressed volume, the
// architectural protocols from a driver, and the hand-off to boot device
// selection at the end.
#include <filesystem>

#include "DispatchTestSupport.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/start/Startup.h"
#include "tests/firmware/images/DispatchFixture.h"

namespace {

using namespace dispatchtest;

// File names carry 'F' in Data4[0]; their products 'P' (DispatchFixture.h).
const EFI_GUID kD1 = Guid("1d5a0000-0000-4000-4600-000000000001");
const EFI_GUID kD2 = Guid("1d5a0000-0000-4000-4600-000000000002");
const EFI_GUID kD3 = Guid("1d5a0000-0000-4000-4600-000000000003");
const EFI_GUID kD4 = Guid("1d5a0000-0000-4000-4600-000000000004");
const EFI_GUID kD5 = Guid("1d5a0000-0000-4000-4600-000000000005");
const EFI_GUID kD6 = Guid("1d5a0000-0000-4000-4600-000000000006");
const EFI_GUID kD7 = Guid("1d5a0000-0000-4000-4600-000000000007");
const EFI_GUID kArch = Guid("1d5a0000-0000-4000-4600-0000000000a0");
const EFI_GUID kNested = Guid("1d5a0000-0000-4000-4600-0000000000f0");

const char* kManifest = R"(
guid D1 1d5a0000-0000-4000-4600-000000000001
guid D2 1d5a0000-0000-4000-4600-000000000002
guid D3 1d5a0000-0000-4000-4600-000000000003
guid D4 1d5a0000-0000-4000-4600-000000000004
guid D5 1d5a0000-0000-4000-4600-000000000005
guid D6 1d5a0000-0000-4000-4600-000000000006
guid D7 1d5a0000-0000-4000-4600-000000000007
guid ARCH 1d5a0000-0000-4000-4600-0000000000a0
guid NESTED 1d5a0000-0000-4000-4600-0000000000f0
guid P1 1d5a0000-0000-4000-5000-000000000001
guid P2 1d5a0000-0000-4000-5000-000000000002
name 1d5a0000-0000-4000-8000-0000000000e0

file freeform apriori
  section raw guids D3 ARCH
file driver D1
  section depex P2
  section lzma
    section pe32 file dispatch-driver.efi
  end
file driver D2
  section depex TRUE
  section compress standard
    section pe32 file dispatch-driver.efi
  end
file driver D3
  section depex FALSE
  section pe32 file dispatch-driver.efi
file driver ARCH
  section depex TRUE
  section lzma
    section pe32 file dispatch-arch.efi
  end
file driver D4
  section lzma
    section pe32 file dispatch-driver.efi
  end
file driver D5
  section depex BEFORE D1
  section pe32 file dispatch-driver.efi
file dxe-core d6a2cb7f-6a18-4e2f-b43b-b0e372b32311
  section raw text "stands for the foundation's own file"
file fv-image NESTED
  section depex P1
  section lzma
    section fv-image
      name 1d5a0000-0000-4000-8000-0000000000e1
      file driver D6
        section depex TRUE
        section compress standard
          section pe32 file dispatch-driver.efi
        end
      file driver D7
        section depex AFTER D6
        section pe32 file dispatch-driver.efi
    end
  end
)";

std::vector<std::string> StartOrder(std::vector<const FixtureStartRecord*>* records) {
  EFI_GUID started = kFixtureStartedGuid;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  std::vector<std::string> names;
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, &started, nullptr, &count, &handles))) return names;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    EXPECT_EQ(HandleProtocol(handles[i], &started, &interface), EFI_SUCCESS);
    auto* record = static_cast<const FixtureStartRecord*>(interface);
    EXPECT_EQ(record->Signature, kFixtureRecordSignature);
    records->push_back(record);
    names.push_back(Name(record->FileName));
  }
  (void)FreePool(handles);
  return names;
}

TEST(DispatchEndToEnd, BootsFromTheHandOffListThroughEveryDriverToBootDeviceSelection) {
  fvbuild::Manifest manifest = fvbuild::ParseManifest(kManifest, "end-to-end.fvm", FW_IMAGE_DIR);
  HostBootOptions options;
  options.Volumes.push_back({"end-to-end", fvbuild::BuildVolume(manifest.volume)});
  auto boot = BootFoundation(std::move(options));

  for (unsigned step : {21u, 23u, 24u, 26u}) EXPECT_EQ(StartupSteps[step], StepState::Done) << "step " << step;
  VOID* reached = nullptr;
  EFI_GUID reachedGuid = kFixtureBdsReachedGuid;
  ASSERT_EQ(LocateProtocol(&reachedGuid, nullptr, &reached), EFI_SUCCESS) << "BDS Entry was not reached";
  EXPECT_EQ(*static_cast<UINT32*>(reached), 1u);

  // The a priori file first, in its order; then by expression, BEFORE
  // drivers ahead of their anchor and AFTER drivers behind it; the nested
  // volume's drivers once its expression held and it was opened.
  std::vector<const FixtureStartRecord*> records;
  EXPECT_EQ(StartOrder(&records), Names({kD3, kArch, kD2, kD4, kD5, kD1, kD6, kD7}));
  for (UINT32 i = 0; i < records.size(); ++i) {
    // Every driver's product is there, on the handle it made.
    EFI_GUID product = FixtureProductOf(records[i]->FileName);
    VOID* interface = nullptr;
    EXPECT_EQ(LocateProtocol(&product, nullptr, &interface), EFI_SUCCESS) << Name(records[i]->FileName);
    EXPECT_EQ(interface, records[i]);
    DriverRecord* driver = DriverNamed(records[i]->FileName);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->ImageHandle, records[i]->Image) << "started with the image its record loaded";
  }

  // Every record ended initialized; the drivers with an image handle, the
  // volume image without one.
  EXPECT_EQ(CountOf(&DriverList), 9u);
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    EXPECT_EQ(driver->Initialized, 1) << Name(driver->FileGuid);
    EXPECT_EQ(driver->ImageHandle != nullptr, driver->VolumeImage == 0) << Name(driver->FileGuid);
  }
  EXPECT_EQ(CountOf(&KnownVolumeList), 2u);
  EXPECT_EQ(CheckDriverList(), nullptr);
  // The foundation's own file was met and named.
  EXPECT_TRUE(GuidEqual(FileNameOf(FoundationImage.LoadedImage.FilePath), kHostFoundationModuleName));
}

}  // namespace
