// The setup front end under the emulator: the platform volume's real
// images (media-sanitize, the storage, browser and pop-up stand-ins, the
// boot manager) over disk-image files, driven by a key script file as
// `foundation-boot --setup --disk IMG --keys SCRIPT` drives them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "platform/host/KeyScript.h"
#include "tests/emulator/EmulatorRun.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A patterned image: no byte is zero, so a partial erase shows.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(1 + (i * 7 + i / 509) % 255);
  return bytes;
}

// One setup run over `disks` with the keys of the script file `keys`.
EmulatorRun SetupRun(const std::vector<std::string>& disks, const std::string& keysFile) {
  std::string input, error;
  EXPECT_TRUE(hostglue::ReadKeyScriptFile(keysFile, &input, &error)) << error;
  return Emulate({}, {}, {}, [&](HostBootOptions& options) {
    options.ArenaBytes = 256ull << 20;  // as foundation-boot gives --setup: the erase works in 64 MiB pieces
    options.Run.Setup = true;
    options.Run.Disks = disks;
    options.Run.Input = input;
    options.Run.EndWhenInputIdle = true;
  });
}

std::string Script(const std::string& dir, const std::string& text) {
  const std::string path = dir + "keys.txt";
  std::ofstream(path) << text << "\n";
  return path;
}

TEST(SetupRunTest, PurgeWithoutACommandZeroesTheImageAndKeepsItsSize) {
  const std::string dir = PrivateTempDir();
  const std::string image = dir + "disk.img", other = dir + "other.img";
  const size_t size = 3 * 1024 * 1024 + 512;
  WriteAll(image, Pattern(size));
  WriteAll(other, Pattern(64 * 1024));
  // The first drive's page; Method to Purge; down to Start; Enter; "y" to
  // the question; Enter on the notice; back out of both forms.
  EmulatorRun run = SetupRun({image, other}, Script(dir, "enter enter down down enter text:y enter esc esc"));
  ASSERT_TRUE(run.Booted) << run.Boot->Error() << run.Boot->Serial();
  ASSERT_TRUE(run.Boot->Ended()) << run.Terminal;
  EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason() << run.Terminal;
  EXPECT_NE(run.Terminal.find("Purge Completed."), std::string::npos) << run.Terminal;
  const Bytes after = ReadAll(image);
  ASSERT_EQ(after.size(), size);
  EXPECT_EQ(Bytes(size, 0), after);
  EXPECT_EQ(ReadAll(other), Pattern(64 * 1024));  // the other drive was not chosen
}

TEST(SetupRunTest, DecliningTheConfirmationLeavesTheImageByteIdentical) {
  const std::string dir = PrivateTempDir();
  const std::string image = dir + "disk.img";
  WriteAll(image, Pattern(1024 * 1024));
  EmulatorRun run = SetupRun({image}, Script(dir, "enter enter down down enter text:n esc esc"));
  ASSERT_TRUE(run.Booted) << run.Boot->Error() << run.Boot->Serial();
  ASSERT_TRUE(run.Boot->Ended()) << run.Terminal;
  EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason();
  EXPECT_NE(run.Terminal.find("Do you want to continue"), std::string::npos) << run.Terminal;
  EXPECT_EQ(run.Terminal.find("Completed."), std::string::npos) << run.Terminal;
  EXPECT_EQ(ReadAll(image), Pattern(1024 * 1024));
}

TEST(SetupRunTest, AKeyScriptThatStopsShortEndsTheRunWithOne) {
  const std::string dir = PrivateTempDir();
  const std::string image = dir + "disk.img";
  WriteAll(image, Pattern(64 * 1024));
  EmulatorRun run = SetupRun({image}, Script(dir, "enter"));
  ASSERT_TRUE(run.Boot->Ended()) << run.Terminal;
  EXPECT_EQ(run.Boot->ExitCode(), 1u);
  EXPECT_NE(std::string(run.Boot->ExitReason()).find("key script ended"), std::string::npos)
      << run.Boot->ExitReason();
  EXPECT_EQ(ReadAll(image), Pattern(64 * 1024));
}

TEST(SetupRunTest, SymbolicLinksNonFilesAndPartialBlocksAreRefusedAsDisks) {
  const std::string dir = PrivateTempDir();
  const std::string image = dir + "disk.img", link = dir + "link.img", odd = dir + "odd.img";
  WriteAll(image, Pattern(64 * 1024));
  WriteAll(odd, Pattern(64 * 1024 + 100));
  ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
  const std::string keys = Script(dir, "esc");
  for (const std::string& bad : {link, dir, odd}) {
    EmulatorRun run = SetupRun({bad}, keys);
    EXPECT_FALSE(run.Booted) << bad;
    EXPECT_NE(run.Boot->Error().find(bad), std::string::npos) << run.Boot->Error();
  }
  EXPECT_EQ(ReadAll(image), Pattern(64 * 1024));
  EXPECT_EQ(ReadAll(odd), Pattern(64 * 1024 + 100));
}

TEST(SetupRunTest, KeyScriptsBecomeTheTerminalBytesOfTheirKeys) {
  std::string bytes, error;
  ASSERT_TRUE(hostglue::KeyScriptToTerminalBytes("up,Down enter esc f10 text:yN backspace", &bytes, &error));
  EXPECT_EQ(bytes, "\x1b[A\x1b[B\r\x1b\x1b[21~yN\x7f");
  EXPECT_FALSE(hostglue::KeyScriptToTerminalBytes("enter jump", &bytes, &error));
  EXPECT_NE(error.find("'jump'"), std::string::npos) << error;
}

}  // namespace
