// The boot profile of a whole boot through real fixture drivers: every
// dispatched driver is recorded once, with its load phases and entry point
// inside its load and the boot, and the table and chart show each once.
// Times are counts of the simulated counter (one tick per read), so every
// measured interval is non-zero and nothing depends on speed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "Builder.h"
#include "Manifest.h"
#include "common/TestBoot.h"
#include "foundation/start/BootProfile.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/Dispatcher.h"
#include "platform/host/BootProfileReport.h"
#include "support/GuidNames.h"

namespace {

// D1 and D4 are LZMA-compressed, D2 and D6 UEFI-compressed, D3, D5 and D7
// stored; D6 and D7 sit in a compressed nested volume.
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

file driver D1
  section depex P2
  section lzma
    section pe32 file dispatch-driver.efi
  end
  section ui "fixture-one"
file driver D2
  section depex TRUE
  section compress standard
    section pe32 file dispatch-driver.efi
  end
  section ui "fixture-two"
file driver D3
  section depex TRUE
  section pe32 file dispatch-driver.efi
file driver ARCH
  section depex TRUE
  section lzma
    section pe32 file dispatch-arch.efi
  end
  section ui "fixture-arch"
file driver D4
  section lzma
    section pe32 file dispatch-driver.efi
  end
file driver D5
  section depex BEFORE D1
  section pe32 file dispatch-driver.efi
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

std::string Text(const EFI_GUID& guid) {
  char text[37];
  FormatGuid(guid, text);
  return text;
}

std::unique_ptr<HostBoot> BootFixtures(bool realTime = false) {
  fvbuild::Manifest manifest = fvbuild::ParseManifest(kManifest, "profile.fvm", FW_IMAGE_DIR);
  HostBootOptions options;
  options.RealTime = realTime;
  options.Volumes.push_back({"profile", fvbuild::BuildVolume(manifest.volume)});
  return BootFoundation(std::move(options));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(BootProfile, EveryDispatchedDriverOnceWithPhasesInsideItsLoadAndTheBoot) {
  auto boot = BootFixtures();
  ASSERT_EQ(StartupSteps[23], StepState::Done);
  const BootProfileRecords& p = BootProfile;
  const UINT64 bootEnd = p.LastStepEnd;
  ASSERT_GT(bootEnd, p.BootStart);
  EXPECT_EQ(p.ImagesDropped, 0u);

  std::map<std::string, const ImageProfile*> byName;
  UINT64 imageSum = 0;
  for (UINT32 i = 0; i < p.ImageCount; ++i) {
    const ImageProfile& image = p.Images[i];
    ASSERT_TRUE(image.Dispatched) << "only the dispatcher loads images in this boot";
    EXPECT_TRUE(byName.emplace(Text(image.FileName), &image).second) << Text(image.FileName) << " recorded twice";
    EXPECT_EQ(image.LoadStatus, EFI_SUCCESS);
    EXPECT_EQ(image.EntryStatus, EFI_SUCCESS);
    // Load, then entry, both inside the boot.
    EXPECT_LE(p.BootStart, image.LoadStart);
    EXPECT_LT(image.LoadStart, image.LoadEnd);
    EXPECT_LE(image.LoadEnd, image.EntryStart);
    EXPECT_LT(image.EntryStart, image.EntryEnd);
    EXPECT_LE(image.EntryEnd, bootEnd);
    EXPECT_GT(image.Read, 0u);
    EXPECT_GT(image.Place, 0u);
    EXPECT_GT(image.Relocate, 0u);
    EXPECT_LE(image.Read + image.Decompress + image.Place + image.Relocate, image.LoadEnd - image.LoadStart)
        << Text(image.FileName) << ": the phases add up to more than the load";
    imageSum += (image.LoadEnd - image.LoadStart) + (image.EntryEnd - image.EntryStart);
  }

  // Every driver the dispatcher started is there, with its own image handle.
  unsigned started = 0;
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    if (driver->ImageHandle == nullptr) continue;
    ++started;
    auto found = byName.find(Text(driver->FileGuid));
    ASSERT_NE(found, byName.end()) << Text(driver->FileGuid) << " started but not profiled";
    EXPECT_EQ(found->second->Image, driver->ImageHandle);
  }
  EXPECT_EQ(started, 8u);
  EXPECT_EQ(byName.size(), started);

  // Only the compressed files spent time decompressing while loading. (D4,
  // with no dependency expression, was decompressed when the dispatcher
  // looked for one, so its load finds the sections already open.)
  for (const char* compressed : {"1d5a0000-0000-4000-4600-000000000001", "1d5a0000-0000-4000-4600-000000000002",
                                 "1d5a0000-0000-4000-4600-000000000006",
                                 "1d5a0000-0000-4000-4600-0000000000a0"}) {
    EXPECT_GT(byName.at(compressed)->Decompress, 0u) << compressed;
  }
  for (const char* stored : {"1d5a0000-0000-4000-4600-000000000003", "1d5a0000-0000-4000-4600-000000000005",
                             "1d5a0000-0000-4000-4600-000000000007"}) {
    EXPECT_EQ(byName.at(stored)->Decompress, 0u) << stored;
  }

  // The steps tile the boot; the images' times fit in the dispatcher's step
  // and so in the boot.
  UINT64 stepSum = 0, previousEnd = p.BootStart;
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    const StepProfile& s = p.Steps[step];
    ASSERT_NE(s.End, 0u) << "step " << step << " did not finish";
    EXPECT_EQ(s.Start, previousEnd) << "step " << step;
    EXPECT_LE(s.Start, s.End);
    stepSum += s.End - s.Start;
    previousEnd = s.End;
  }
  EXPECT_EQ(stepSum, bootEnd - p.BootStart);
  EXPECT_LE(imageSum, p.Steps[23].End - p.Steps[23].Start);
  EXPECT_LE(imageSum, bootEnd - p.BootStart);
}

TEST(BootProfile, TableAndChartShowEachDriverOnceMostExpensiveFirst) {
  auto boot = BootFixtures();
  const BootProfileView view = ReadBootProfile(TscFrequency);
  ASSERT_EQ(view.Images.size(), 8u);
  const std::string table = BootProfileTable(view);
  for (const char* name : {"fixture-one", "fixture-two", "fixture-arch", "1d5a0000-0000-4000-4600-000000000003",
                           "1d5a0000-0000-4000-4600-000000000004", "1d5a0000-0000-4000-4600-000000000005",
                           "1d5a0000-0000-4000-4600-000000000006", "1d5a0000-0000-4000-4600-000000000007"}) {
    EXPECT_EQ(Count(table, std::string("  ") + name + " "), 1u) << name << " in\n" << table;
  }
  // Rows by total cost, most expensive first.
  std::regex row(R"(\n  (\S+) +([0-9.]+) +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+)");
  double last = 1e300;
  unsigned rows = 0;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it, ++rows) {
    const double total = std::stod((*it)[2]);
    EXPECT_LE(total, last) << (*it)[1];
    last = total;
  }
  EXPECT_EQ(rows, 8u) << table;
  EXPECT_EQ(Count(table, "dispatcher"), 2u) << "the step table names the dispatcher steps";

  const std::string svg = BootProfileSvg(view);
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  // One bar of each colour per driver (plus the legend's).
  EXPECT_EQ(Count(svg, "class=\"load\""), 8u + 1);
  EXPECT_EQ(Count(svg, "class=\"entry\""), 8u + 1);
  EXPECT_EQ(Count(svg, "<g>"), Count(svg, "</g>"));
  EXPECT_EQ(Count(svg, ">fixture-arch</text>"), 1u);
}

// In real time (what foundation-boot runs) the counter is the host's and
// the frequency is calibrated against the PM timer, so the table is in
// seconds of the host.
TEST(BootProfile, RealTimeBootHasACalibratedFrequency) {
  auto boot = BootFixtures(/*realTime=*/true);
  EXPECT_GT(TscFrequency, 1000000u) << "calibrated against the real-time PM timer";
  EXPECT_EQ(BootProfile.ImageCount, 8u);
  EXPECT_GT(BootProfile.LastStepEnd, BootProfile.BootStart);
}

}  // namespace
