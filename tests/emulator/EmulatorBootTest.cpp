// Whole runs of the emulator: the platform volume's real images boot on the
// host services with real time, reach the boot manager with every
// architectural protocol, and the boot manager shows the summary or runs
// an application of ours, ending the run with its status.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "tests/emulator/EmulatorRun.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/volumes/Dispatcher.h"
#include "platform/security/SecurityArch.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "platform/host/HostBoot.h"
#include "tools/fvbuild/Builder.h"
#include "tools/fvbuild/Manifest.h"

namespace {

std::string HostApp() { return std::string(FW_IMAGE_DIR) + "/host-app.efi"; }

// CRC32 of a table header over HeaderSize bytes with the CRC field zero,
// computed here by zlib rather than by the driver under test.
UINT32 ExpectedCrc(const EFI_TABLE_HEADER* header) {
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(header),
                            reinterpret_cast<const uint8_t*>(header) + header->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
  return static_cast<UINT32>(crc32(0, copy.data(), static_cast<uInt>(copy.size())));
}

// Permissions ("r-xp", ...) of the mappings inside [start, end).
std::vector<std::string> ArenaPermissions(uint64_t start, uint64_t end) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3) continue;
    if (from >= start && to <= end) found.emplace_back(perms);
  }
  return found;
}

TEST(EmulatorBoot, ThePlatformVolumeReachesTheBootManagerWithEveryArchitecturalProtocolAndRealCrcs) {
  EmulatorRun run = Emulate();
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended()) << run.Boot->Serial();
  EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason();
  EXPECT_EQ(StartupSteps[24], StepState::Done) << "an architectural protocol was missing";
  EXPECT_TRUE(AllArchProtocolsPresent());
  EXPECT_EQ(FirstMissingArchProtocol(), nullptr);

  for (const EFI_TABLE_HEADER* header : {&SystemTableCopy->Hdr, &RuntimeServicesCopy->Hdr, &BootServices->Hdr}) {
    EXPECT_NE(header->CRC32, 0u);
    EXPECT_EQ(header->CRC32, ExpectedCrc(header)) << "signature " << std::hex << header->Signature;
  }
  // The console stand-in is the system table's console; the vendor is named.
  EXPECT_NE(SystemTableCopy->ConOut, nullptr);
  EXPECT_NE(SystemTableCopy->ConIn, nullptr);
  ASSERT_NE(SystemTableCopy->FirmwareVendor, nullptr);
  // The real-time clock starts at the host's time.
  EFI_TIME now = {};
  ASSERT_EQ(SystemTableCopy->RuntimeServices->GetTime(&now, nullptr), EFI_SUCCESS);
  const time_t hostNow = time(nullptr);
  tm parts{};
  gmtime_r(&hostNow, &parts);
  EXPECT_EQ(now.Year, parts.tm_year + 1900);
  EXPECT_EQ(now.Month, parts.tm_mon + 1);

  for (const char* part : {"boot summary", "drivers started, in order:", "cpu-arch", "timer-arch", "boot-manager",
                           "memory map:", "GCD memory space map:", "configuration tables:",
                           "EFI_DXE_SERVICES_TABLE_GUID", "handles:", "EFI_BDS_ARCH_PROTOCOL_GUID"}) {
    EXPECT_NE(run.Terminal.find(part), std::string::npos) << part << "\n" << run.Terminal;
  }
  // The two drivers start on their stand-ins and stay loaded.
  for (const char* driver : {"media-sanitize", "recovery-notice", "hii-services", "ui-engine"}) {
    const size_t at = run.Terminal.find(std::string(" ") + driver + " ");
    ASSERT_NE(at, std::string::npos) << driver << "\n" << run.Terminal;
    const std::string line = run.Terminal.substr(at, run.Terminal.find('\n', at) - at);
    EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  }
  // Status codes are named in the debug log.
  EXPECT_NE(run.Boot->Serial().find("status code: progress 0x03041001 (hand-off to boot device selection)"),
            std::string::npos);

  // Image protection went through the processor driver to the host: code
  // sections of the images are read-only and executable, the rest of them
  // not executable.
  const std::vector<std::string> perms = ArenaPermissions(run.Boot->Arena().Address(), run.Boot->Arena().End());
  EXPECT_NE(std::find(perms.begin(), perms.end(), "r-xp"), perms.end());
  EXPECT_NE(std::find(perms.begin(), perms.end(), "rw-p"), perms.end());
}

struct AppCase {
  std::vector<std::string> Args;
  uint32_t ExitCode;
  std::vector<std::string> Output;  // on the terminal
  std::string Reason;               // in the run's end
};

const AppCase kAppCases[] = {
    {{}, 0, {"host-app: hello from ConOut", "host-app: load options \"\""}, "host-app.efi returned Success"},
    {{"fail", "with", "words"}, 1, {"load options \"fail with words\""}, "host-app.efi returned Not Found"},
    {{"timer", "5"}, 0, {"host-app: timer fired 5 times"}, "returned Success"},
    {{"exit-boot-services"}, 0, {"host-app: stale key refused"}, "returned Success after ExitBootServices"},
    {{"reset"}, 0, {"load options \"reset\""}, "shutdown (Success)"},
    {{"watchdog"}, 1, {"load options \"watchdog\""}, "cold reset (Time out): watchdog timer expired"},
};

TEST(EmulatorBoot, AnApplicationRunsAsTheBootOptionAndItsResultEndsTheRun) {
  for (const AppCase& c : kAppCases) {
    std::vector<std::string> app = {HostApp()};
    app.insert(app.end(), c.Args.begin(), c.Args.end());
    EmulatorRun run = Emulate(app);
    const std::string label = c.Args.empty() ? "(no arguments)" : c.Args[0];
    ASSERT_TRUE(run.Booted) << label << ": " << run.Boot->Error();
    ASSERT_TRUE(run.Boot->Ended()) << label << "\n" << run.Boot->Serial();
    EXPECT_EQ(run.Boot->ExitCode(), c.ExitCode) << label << ": " << run.Boot->ExitReason();
    EXPECT_NE(run.Boot->ExitReason().find(c.Reason), std::string::npos) << label << ": " << run.Boot->ExitReason();
    for (const std::string& part : c.Output) {
      EXPECT_NE(run.Terminal.find(part), std::string::npos) << label << ": " << part << "\n" << run.Terminal;
    }
    EXPECT_EQ(run.Terminal.find("boot summary"), std::string::npos) << label;
  }
}

TEST(EmulatorBoot, TheTimerReallyInterruptsAndStallTakesTheTimeItSays) {
  const auto start = std::chrono::steady_clock::now();
  EmulatorRun run = Emulate({HostApp(), "stall", "300"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended());
  EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason();
  // A lower bound only: a stall may take longer on a busy machine, never
  // less.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  // 300 ms at a 10 ms period; ticks that found interrupts off waited.
  EXPECT_GE(hostglue::DeliveredTicks(), 10u);
}

TEST(EmulatorBoot, NonVolatileVariablesSurviveARestartWithTheSameVariableFile) {
  const std::string vars = PrivateTempDir() + "vars";
  {
    EmulatorRun run = Emulate({HostApp(), "set-variable"}, vars);
    ASSERT_TRUE(run.Booted) << run.Boot->Error();
    ASSERT_TRUE(run.Boot->Ended());
    EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason();
  }
  {
    EmulatorRun run = Emulate({HostApp(), "get-variable"}, vars);
    ASSERT_TRUE(run.Booted) << run.Boot->Error();
    EXPECT_NE(run.Terminal.find("host-app: HostAppVariable = kept across runs"), std::string::npos) << run.Terminal;
  }
  {
    // Without the file, variables live in memory only.
    EmulatorRun run = Emulate({HostApp(), "get-variable"});
    ASSERT_TRUE(run.Booted) << run.Boot->Error();
    EXPECT_NE(run.Terminal.find("host-app: HostAppVariable is absent"), std::string::npos) << run.Terminal;
  }
  {
    // A file that is no variable store loads nothing and is replaced.
    std::ofstream(vars, std::ios::trunc) << "not a variable store";
    EmulatorRun run = Emulate({HostApp(), "get-variable"}, vars);
    ASSERT_TRUE(run.Booted) << run.Boot->Error();
    EXPECT_NE(run.Terminal.find("host-app: HostAppVariable is absent"), std::string::npos) << run.Terminal;
  }
  std::remove(vars.c_str());
}

TEST(EmulatorBoot, AFileTheSecurityPolicyRefusesIsNotStartedAndWaitsUntrusted) {
  // recovery-notice's file name (platform.fvm).
  const EFI_GUID refused = {0x4b5ff67e, 0xfdbe, 0x4837, {0x87, 0x8c, 0x8f, 0x82, 0x2a, 0xd5, 0x8f, 0xdb}};
  EmulatorRun run = Emulate({}, {}, [&](HobBuilder& hobs, const HostArena&) {
    hobs.AddGuid(RefusedFilesHobGuid, &refused, sizeof(refused));
  });
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended());
  DriverRecord* driver = nullptr;
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* d = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    if (GuidEqual(d->FileGuid, refused)) driver = d;
  }
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Untrusted, 1);
  EXPECT_EQ(driver->ImageHandle, nullptr);
  EXPECT_EQ(run.Terminal.find("recovery-notice"), std::string::npos) << "a refused driver was started\n"
                                                                     << run.Terminal;
  // Every other driver still started.
  EXPECT_NE(run.Terminal.find("media-sanitize"), std::string::npos) << run.Terminal;
}

TEST(EmulatorBoot, AnApplicationThatExecutesAnInvalidInstructionEndsTheRunWithTheExceptionDump) {
  EmulatorRun run = Emulate({HostApp(), "ud2"});
  EXPECT_FALSE(run.Booted);
  ASSERT_TRUE(run.Boot->Faulted()) << run.Boot->Error();
  EXPECT_FALSE(run.Boot->Ended()) << "a fault is not a run the boot manager ended";
  EXPECT_EQ(run.Boot->Fault().Vector, 6u);
  const std::string dump = run.Boot->FaultDump();
  EXPECT_NE(dump.find("X64 Exception Type - 06(#UD - Invalid Opcode)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Image path: host-app.efi"), std::string::npos) << dump;
  // The timer stopped with the run: no tick reaches a foundation that halted.
  const uint64_t ticks = hostglue::DeliveredTicks();
  timespec pause{0, 50000000};
  nanosleep(&pause, nullptr);
  EXPECT_EQ(hostglue::DeliveredTicks(), ticks);
}

TEST(EmulatorBoot, AnApplicationThatIsNotAFileIsRefusedBeforeBoot) {
  EmulatorRun run = Emulate({std::string(FW_IMAGE_DIR) + "/no-such-app.efi"});
  EXPECT_FALSE(run.Booted);
  EXPECT_NE(run.Boot->Error().find("is not a file"), std::string::npos) << run.Boot->Error();
}

}  // namespace
