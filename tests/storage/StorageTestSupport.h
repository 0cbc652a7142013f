// A booted foundation with the storage stand-in started, over disk-image
// files in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "platform/host/DiskImageBackend.h"
#include "platform/host/HostDiskList.h"
#include "platform/storage/ScsiController.h"
#include "platform/storage/StorageDevices.h"
#include "support/Library.h"
#include "uefi/Guids.h"

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so callers also compare sizes
// or contents.
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An empty vector counts as zero, which is why some tests check the size as well.
inline bool AllZero(const Bytes& b) {
  for (uint8_t v : b) {
    if (v != 0) return false;
  }
  return true;
}

class StorageTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/storage-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    // The storage services start last because they need the boot services that the base SetUp
    // brings up.
    ASSERT_EQ(StartStorageServices(&ServicesHandle), EFI_SUCCESS);
  }
  void TearDown() override {
    // The invariants are checked while the images are still open. Then the images are closed, the
    // files deleted and the empty directory removed, in that order.
    EXPECT_EQ(CheckStorageInvariants(), nullptr);
    Images.clear();
    for (const auto& p : Paths) unlink(p.c_str());
    rmdir(Dir.c_str());
  }

  // A disk image of `bytes` bytes, each byte its offset's low byte (so
  // any overwrite shows), opened as a backend.
  BlockBackend NewImage(const std::string& name, UINT64 bytes, std::string* path = nullptr) {
    std::string p = Dir + "/" + name;
    EXPECT_TRUE(DiskImage::Create(p, bytes, 0));
    {
      Bytes pattern(bytes);
      // Offset 0 gives 1, offset 1 gives 8, and offset 37 gives 260, stored as 4. As 7 is odd, 256
      // neighbouring bytes all differ, and the pattern then repeats.
      for (UINT64 i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
      // The temporary stream closes at the end of this statement, so the pattern is in the file
      // before DiskImage opens it.
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), bytes);
    }
    Paths.push_back(p);
    // The test owns the image until TearDown, and the unique_ptr keeps its address fixed when the
    // vector grows.
    Images.push_back(std::make_unique<DiskImage>(p));
    EXPECT_TRUE(Images.back()->Ok()) << Images.back()->Error();
    if (path) *path = p;
    return Images.back()->Backend();
  }

  StorageDriveRecord* AddDrive(const std::string& name, UINT64 bytes, UINT32 caps, std::string* path,
                               StorageDriveConfig extra = {}) {
    // The name, backend and capabilities in extra are replaced below; its other settings are kept,
    // and a block size of 0 becomes 512.
    StorageDriveConfig config = extra;
    Names.push_back(std::u16string(name.begin(), name.end()));
    config.Name = Names.back().c_str();
    config.Backend = NewImage(name + ".img", bytes, path);
    if (config.BlockSize == 0) config.BlockSize = 512;
    config.Capabilities = caps;
    StorageDriveRecord* drive = AddStorageDrive(config);
    EXPECT_NE(drive, nullptr);
    return drive;
  }

  std::string Dir;
  std::vector<std::string> Paths;
  std::vector<std::unique_ptr<DiskImage>> Images;
  std::vector<std::u16string> Names;
  EFI_HANDLE ServicesHandle = nullptr;
};

inline STORAGE_ERASE_BLOCK EraseBlock(const char* password, UINT16 control = 0) {
  STORAGE_ERASE_BLOCK block{};
  block.Control = control;
  // Copying stops at the terminator or at the end of the field. Shorter passwords leave the rest
  // zero, and longer ones are cut off.
  for (size_t i = 0; password[i] != 0 && i < kErasePasswordBytes; ++i) block.Password[i] = static_cast<UINT8>(password[i]);
  return block;
}
