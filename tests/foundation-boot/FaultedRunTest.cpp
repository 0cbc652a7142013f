// foundation-boot on a volume whose driver raises a processor exception:
// the run ends with the fault's own exit status and the foundation's
// exception dump shown, echoed or not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Builder.h"
#include "Manifest.h"
#include "common/TempDir.h"

namespace {

// Packs one driver image into a volume, runs the foundation-boot tool on it as a child process and
// judges the run by its exit status and captured text. The volume goes from manifest text to bytes
// to a file whose path lands on the command line. Both runs of the test share that volume and
// overwrite the same two output files.
constexpr int kExitFirmwareFaulted = 3;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a volume holding `image` as its one driver; returns its path.
std::string WriteVolume(const std::string& dir, const std::string& image) {
  const std::string manifest =
      "name 11111111-0000-4000-8000-0000000000f8\n"
      "file driver 2b7e4c90-61d3-4f0a-9c15-834ae207b601\n"
      "  section depex TRUE\n"
      "  section pe32 file " + image + "\n";
  fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "faulted.fvm", FW_IMAGE_DIR);
  const std::vector<UINT8> volume = fvbuild::BuildVolume(parsed.volume);
  const std::string path = dir + "faulted.fv";
  // The stream closes when the function returns, so the bytes are flushed before the tool opens
  // the file.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
  return path;
}

struct ToolRun {
  int Status;
  std::string Out, Err;
};

ToolRun Boot(const std::string& dir, const std::string& arguments) {
  const std::string out = dir + "out.txt", err = dir + "err.txt";
  // The shell splits this line, so paths and options go in unquoted and must hold no spaces of
  // their own.
  const int raw = std::system((std::string(FW_TOOL_PATH) + " " + arguments + " >" + out + " 2>" + err).c_str());
  // If system() fails or the shell dies from a signal, the status becomes -1, which no expected
  // exit status matches.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
}

TEST(FoundationBootFault, FaultingDriverEndsTheRunWithTheDumpAndItsExitStatus) {
  const std::string dir = PrivateTempDir();
  const std::string volume = WriteVolume(dir, "fault-ud2.efi");
  struct Case {
    const char* Options;
    bool DumpOnStdout;
  };
  // The trailing space in "--quiet " keeps it apart from the "--fv" appended after it.
  for (const Case& c : {Case{"", true}, Case{"--quiet ", false}}) {
    SCOPED_TRACE(c.Options);
    const ToolRun run = Boot(dir, std::string(c.Options) + "--fv " + volume);
    EXPECT_EQ(run.Status, kExitFirmwareFaulted) << run.Out << run.Err;
    const std::string& dump = c.DumpOnStdout ? run.Out : run.Err;
    EXPECT_NE(dump.find("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 00000000 !!!!\n"),
              std::string::npos)
        << run.Out << run.Err;
    EXPECT_NE(dump.find("!!!! Image: fault-ud2.pdb !!!!\n"), std::string::npos) << dump;
    // This line is looked for on stderr in both cases, wherever the dump went.
    EXPECT_NE(run.Err.find("host harness: the firmware faulted: #UD - Invalid Opcode (vector 6) at RIP 0x"),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("(fault-ud2.pdb)"), std::string::npos) << run.Err;
    // No listing after the fault: the run ended there.
    EXPECT_EQ(run.Out.find("start-up halted"), std::string::npos) << run.Out;
  }
}

}  // namespace
