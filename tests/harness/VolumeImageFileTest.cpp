// Reading volume image files for foundation-boot --fv: a good file comes
// back whole; every bad one is refused with the file's name, what is wrong
// and what to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Builder.h"
#include "Manifest.h"
#include "platform/host/HostVolumes.h"

namespace {

// Builds a valid volume with a single one-character file in memory. The tests write it out as it
// is or derive damaged copies from it, so each bad file differs from a good one in a known way.
std::vector<UINT8> SmallVolume() {
  fvbuild::Manifest m =
      fvbuild::ParseManifest("file raw 44444444-0000-4000-8000-000000000001\n  data text \"x\"\n", "inline.fvm", ".");
  return fvbuild::BuildVolume(m.volume);
}

// A scratch directory of its own, removed with its files.
class VolumeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "harness-volumes-XXXXXX";
    // mkdtemp replaces the trailing X characters in the buffer itself, so it needs writable
    // storage, and the final name is read from pattern afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
  }
  // The files go first because rmdir removes empty directories only. One test creates subdir; for
  // the others that call fails harmlessly and its result is ignored.
  void TearDown() override {
    for (const auto& path : Made) std::remove(path.c_str());
    rmdir((Dir + "/subdir").c_str());
    rmdir(Dir.c_str());
  }
  // Creates the file in the scratch directory, records it for TearDown and returns its full path,
  // so a call can stand directly in a table of cases.
  std::string Write(const std::string& name, const std::vector<UINT8>& bytes) {
    std::string path = Dir + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (!bytes.empty()) EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    Made.push_back(path);
    return path;
  }
  std::string Dir;
  std::vector<std::string> Made;
};

TEST_F(VolumeFiles, GoodFileComesBackWhole) {
  const std::vector<UINT8> volume = SmallVolume();
  const std::string path = Write("good.fv", volume);
  HostVolumeImage image;
  // An empty string is the success result; otherwise the returned text is the error message.
  EXPECT_EQ(ReadVolumeImageFile(path, &image), "");
  EXPECT_EQ(image.Origin, path);
  EXPECT_EQ(image.Bytes, volume);
}

TEST_F(VolumeFiles, BadFilesAreRefusedSayingWhatToDo) {
  const std::vector<UINT8> volume = SmallVolume();
  std::vector<UINT8> truncated(volume.begin(), volume.end() - 1);
  std::vector<UINT8> longer = volume;
  longer.resize(volume.size() + 0x1000, 0xFF);
  std::vector<UINT8> notVolume = volume;
  notVolume[40] = 'X';  // the signature
  ASSERT_EQ(mkdir((Dir + "/subdir").c_str(), 0700), 0);

  struct Case {
    std::string Path;
    std::vector<std::string> Says;  // fragments the message must hold, besides the path
  };
  // The Write calls run while the table is built, so those files exist before the loop starts;
  // missing.fv is deliberately left uncreated. The 40 bytes of short.fv end just before the
  // signature at offset 40.
  const Case kCases[] = {
      {Dir + "/missing.fv", {"cannot read firmware volume", "No such file or directory", "check the path"}},
      {Dir + "/subdir", {"is not a regular file", "give the file of a volume image"}},
      {Write("empty.fv", {}), {"is 0 bytes, too short for a volume header", "fvbuild build"}},
      {Write("short.fv", std::vector<UINT8>(volume.begin(), volume.begin() + 40)), {"is 40 bytes, too short"}},
      {Write("text.fv", notVolume), {"is not a firmware volume: no _FVH signature", "fvbuild dump"}},
      {Write("truncated.fv", truncated), {"the file is truncated", "rebuild it"}},
      {Write("longer.fv", longer), {"the file is longer than the volume", "its own file"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Path);
    HostVolumeImage image;
    // A marker value shows that a refused read leaves the caller's image as it was, rather than
    // partly filled.
    image.Origin = "untouched";
    const std::string error = ReadVolumeImageFile(c.Path, &image);
    EXPECT_NE(error.find(c.Path), std::string::npos) << error;
    for (const auto& fragment : c.Says) EXPECT_NE(error.find(fragment), std::string::npos) << error;
    EXPECT_EQ(image.Origin, "untouched");
    EXPECT_TRUE(image.Bytes.empty());
  }
}

}  // namespace
