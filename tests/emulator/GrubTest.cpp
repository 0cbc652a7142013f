// A real boot loader on the emulator: a GRUB image made now with Debian's
// grub-mkstandalone, whose embedded configuration lists the memory map,
// the system table and the handles, prints a marker, sleeps a second and
// halts the machine.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "tests/emulator/EmulatorRun.h"

extern char** environ;

namespace {

const char* const kGrubConfig = R"(insmod lsefimmap
insmod lsefisystab
insmod lsefi
insmod sleep
lsefimmap
lsefisystab
lsefi
echo "grub: marker EMULATOR-GRUB-OK"
sleep 1
halt
)";

// Runs a program without a shell; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(EmulatorGrub, AStandaloneGrubRunsItsConfigurationToTheEndAndHalts) {
  const std::string dir = PrivateTempDir();
  {
    std::ofstream config(dir + "grub.cfg");
    config << kGrubConfig;
  }
  const std::string image = dir + "grub.efi";
  ASSERT_EQ(RunProgram({"grub-mkstandalone", "-O", "x86_64-efi", "-o", image, "boot/grub/grub.cfg=" + dir + "grub.cfg"}),
            0)
      << "grub-mkstandalone failed (packages grub-efi-amd64-bin and grub-common; ./test installs them)";

  const auto start = std::chrono::steady_clock::now();
  EmulatorRun run = Emulate({image});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended()) << run.Terminal;
  EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason();
  EXPECT_NE(run.Boot->ExitReason().find("shutdown"), std::string::npos) << run.Boot->ExitReason();
  for (const char* part : {"grub: marker EMULATOR-GRUB-OK", "conv-mem", "Vendor: DXE foundation platform (emulated)",
                           "simple text output"}) {
    EXPECT_NE(run.Terminal.find(part), std::string::npos) << part << "\n" << run.Terminal;
  }
  // `sleep 1` waits a real second (a lower bound: never less).
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  std::remove(image.c_str());
  std::remove((dir + "grub.cfg").c_str());
}

}  // namespace
