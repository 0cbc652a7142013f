// A long random sequence of loads, starts, exits and unloads of the probe
// images against a model of which images live, with every consistency
// check after each step and no image pages left over at the end.
#include <map>
#include <random>

#include "ImageTestSupport.h"
#include "PeConvert.h"
#include "common/TestBoot.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "tests/firmware/images/Probe.h"
#include "uefi/Guids.h"

namespace imgtest {
namespace {

// Drives the image services with a seeded random sequence and keeps a model beside them: a map
// from each live image handle to its kind and whether it has started. Every operation first works
// out from the model what status to expect, then updates the map to match the outcome. After each
// of the 600 steps CheckEverything compares the services with the map. At the end the remaining
// images are unloaded and the count of code pages must equal the one taken before the first load.
struct Kind {
  const char* Name;
  Bytes Image;
  bool Application;
  bool Runs;  // native: StartImage runs it
};

struct Live {
  // Points into the fixture's Kinds vector, which is filled once in SetUp; changing that vector
  // while images are live would leave this dangling.
  const Kind* Of;
  bool Started;
};

// Pages of every type an image's code can have.
UINT64 ImageCodePages() {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  (void)GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  // The first call only learns the sizes. Eight spare descriptors leave room should the map grow
  // before the second call; at 48 bytes each that is 384 bytes.
  std::vector<UINT8> map(size + 8 * descriptorSize);
  size = map.size();
  EXPECT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize, &version),
            EFI_SUCCESS);
  UINT64 pages = 0;
  // Steps by the reported descriptorSize, because the firmware's descriptors may be larger than
  // the structure declared here.
  for (UINTN offset = 0; offset < size; offset += descriptorSize) {
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data() + offset);
    if (d->Type == EfiLoaderCode || d->Type == EfiBootServicesCode || d->Type == EfiRuntimeServicesCode) {
      pages += d->NumberOfPages;
    }
  }
  return pages;
}

class ImageRandomTest : public FoundationTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    EFI_GUID guid = kProbeMailboxGuid;
    ASSERT_EQ(InstallProtocolInterface(&MailboxHandle, &guid, EFI_NATIVE_INTERFACE, &Mailbox), EFI_SUCCESS);
    Bytes driver = Fixture("probe-driver.efi");
    Kinds = {{"driver", driver, false, true},
             {"te", peconv::PeToTe(driver), false, true},
             {"app", Fixture("probe-app.efi"), true, true},
             {"runtime", Fixture("probe-runtime.efi"), false, true},
             {"hii", Fixture("probe-hii.efi"), false, true},
             {"ia32", Fixture("probe-ia32.efi"), false, false}};
  }

  // A failed ASSERT only leaves this function, so the caller has to look at HasFatalFailure to end
  // the sequence.
  void CheckEverything(const std::map<EFI_HANDLE, Live>& live, int step) {
    ASSERT_EQ(CheckImageServices(), nullptr) << "step " << step;
    ASSERT_EQ(CheckHandleDatabase(), nullptr) << "step " << step;
    ASSERT_EQ(CheckMemoryMapInvariants(), nullptr) << "step " << step;
    ASSERT_EQ(CheckPoolInvariants(), nullptr) << "step " << step;
    // The extra entry is the foundation's own: with 24 live images the table must count 25.
    ASSERT_EQ(DebugImageInfoTableHeader.TableSize, 1 + live.size()) << "step " << step;
    // Some starts exit at a raised level; this catches one that was not brought down again.
    ASSERT_EQ(ActiveTpl, TPL_APPLICATION) << "step " << step;
    ASSERT_EQ(RunningImage, &FoundationImage) << "step " << step;
    for (const auto& [handle, image] : live) {
      ImageRecord* record = RecordOfHandle(handle);
      ASSERT_NE(record, nullptr) << image.Of->Name << " at step " << step;
      ASSERT_EQ(static_cast<bool>(record->Started), image.Started) << image.Of->Name << " at step " << step;
    }
  }

  std::vector<Kind> Kinds;
  // Loads, starts that ran an image, and unload attempts including refused ones.
  int Counts[3] = {};
  ProbeMailbox Mailbox{};
  EFI_HANDLE MailboxHandle = nullptr;
};

TEST_P(ImageRandomTest, ModelAndImagesAgreeAfterEveryStep) {
  std::mt19937 random(GetParam());
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const UINT64 pagesBefore = ImageCodePages();
  std::map<EFI_HANDLE, Live> live;
  // Gives a random live handle in the wanted state, or null when there is none, in which case the
  // step does nothing but the checks.
  auto anyLive = [&](bool started) -> EFI_HANDLE {
    std::vector<EFI_HANDLE> matching;
    for (const auto& [handle, image] : live) {
      if (image.Started == started) matching.push_back(handle);
    }
    return matching.empty() ? nullptr : matching[pick(matching.size())];
  };

  for (int step = 0; step < 600; ++step) {
    // Loading has two of the five cases, so that the set of live images tends to fill up.
    switch (pick(5)) {
      case 0:
      case 1: {  // load
        if (live.size() >= 24) break;
        const Kind& kind = Kinds[pick(Kinds.size())];
        Bytes copy = kind.Image;
        EFI_HANDLE handle = nullptr;
        ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, copy.data(), copy.size(), &handle), EFI_SUCCESS)
            << kind.Name;
        live[handle] = {&kind, false};
        ++Counts[0];
        break;
      }
      case 2: {  // start
        EFI_HANDLE handle = anyLive(false);
        if (handle == nullptr) break;
        const Live image = live[handle];
        // Zeroes the run counter, which lets the check below expect exactly one run.
        Mailbox = {};
        const ProbeAction actions[] = {kProbeReturn, kProbeExitNested, kProbeRaiseTplAndExit, kProbeInstallProtocol};
        Mailbox.Action = actions[pick(4)];
        Mailbox.Status = pick(3) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        // Without an Unload function a started driver could not be unloaded, and the unload case
        // would get EFI_UNSUPPORTED.
        Mailbox.SetUnload = 1;
        UINTN size = 0;
        CHAR16* data = nullptr;
        EFI_STATUS status = StartImage(handle, &size, &data);
        // Exit data belongs to the caller of StartImage; keeping it would leak pool.
        if (data != nullptr) EXPECT_EQ(FreePool(data), EFI_SUCCESS);
        // No emulator is installed here, so the IA-32 image is refused but stays loaded and
        // unstarted in the model.
        if (!image.Of->Runs) {
          EXPECT_EQ(status, EFI_UNSUPPORTED);
          break;
        }
        EXPECT_EQ(status, Mailbox.Status) << image.Of->Name;
        EXPECT_EQ(Mailbox.Runs, 1u);
        ++Counts[1];
        // Drivers stay only on success; an application goes whatever its status.
        if (EFI_ERROR(status) || image.Of->Application) {
          live.erase(handle);
        } else {
          live[handle].Started = true;
        }
        break;
      }
      case 3: {  // unload, sometimes refused by the image
        EFI_HANDLE handle = anyLive(pick(2) == 0);
        if (handle == nullptr) break;
        Mailbox.UnloadStatus = pick(4) == 0 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
        // An image that never started has no Unload function to ask, so the mailbox's refusal does
        // not apply to it.
        EFI_STATUS expected = live[handle].Started ? Mailbox.UnloadStatus : EFI_SUCCESS;
        EXPECT_EQ(UnloadImage(handle), expected);
        if (!EFI_ERROR(expected)) live.erase(handle);
        ++Counts[2];
        break;
      }
      case 4: {  // Exit on an image that never started unloads it
        EFI_HANDLE handle = anyLive(false);
        if (handle == nullptr) break;
        EXPECT_EQ(Exit(handle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
        live.erase(handle);
        break;
      }
    }
    CheckEverything(live, step);
    if (HasFatalFailure()) return;
  }

  // These floors fail a run that skipped too many steps to prove much. About 240 of 600 steps
  // choose a load, less those stopped by the limit of 24.
  EXPECT_GT(Counts[0], 100) << "loads";
  EXPECT_GT(Counts[1], 40) << "starts that ran an image";
  EXPECT_GT(Counts[2], 20) << "unloads";
  // The last unload step may have left EFI_ACCESS_DENIED here, which would make started drivers
  // refuse the clean-up.
  Mailbox.UnloadStatus = EFI_SUCCESS;
  for (const auto& [handle, image] : live) EXPECT_EQ(UnloadImage(handle), EFI_SUCCESS) << image.Of->Name;
  live.clear();
  CheckEverything(live, -1);
  EXPECT_EQ(ImageCodePages(), pagesBefore) << "every image's pages went back";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ImageRandomTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace imgtest
