// foundation-boot: boots the host-built foundation in the harness and shows
// what start-up did. `./run` calls this.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "platform/host/BootProfileReport.h"
#include "platform/host/HostBoot.h"
#include "platform/host/KeyScript.h"
#include "platform/host/VolumeListing.h"
#include "support/GuidNames.h"

namespace {

// Every handle with its protocols, through the boot services a driver
// would use.
void PrintHandles() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The handle array comes from pool and belongs to this function once the call succeeds; on
  // failure there is nothing to free.
  if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
    std::printf("handles: none\n");
    return;
  }
  std::printf("handles: %zu\n", static_cast<size_t>(count));
  for (UINTN i = 0; i < count; ++i) {
    std::printf("  handle %p\n", handles[i]);
    EFI_GUID** guids = nullptr;
    UINTN guidCount = 0;
    // A handle whose protocols cannot be read keeps its line in the list and is left without
    // entries.
    if (EFI_ERROR(BootServices->ProtocolsPerHandle(handles[i], &guids, &guidCount))) continue;
    // The array holds pointers to GUIDs that the handle database owns, so the array alone is freed
    // after the loop.
    for (UINTN g = 0; g < guidCount; ++g) {
      char text[37];
      FormatGuid(*guids[g], text);
      const char* name = GuidName(*guids[g]);
      std::printf("    %s %s\n", text, name != nullptr ? name : "(unnamed)");
    }
    (void)BootServices->FreePool(guids);
  }
  (void)BootServices->FreePool(handles);
}

// Goes to stdout for --help and to stderr for a usage error. The text is a printf format with the
// program name as its one argument, so a literal percent sign in it has to be doubled.
void PrintUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [--quiet] [--arena-mib N] [--fv FILE]... [--vars FILE] [--profile[=SVG]] [--screens DIR]\n"
               "          [--app FILE.efi [ARGS...] | --setup --disk FILE [--disk FILE]... | --recovery-demo [--lang CODE|all]]\n"
               "          [--keys SCRIPT]\n"
               "Boots the DXE foundation on the emulated machine (real time, the terminal as console) with\n"
               "the firmware volumes given, printing its serial output. The volume's boot manager then\n"
               "shows the boot summary, runs the application or shows the setup page. Without a boot\n"
               "manager in the volumes, start-up halts and the memory map, GCD maps, handles and volumes\n"
               "are listed instead.\n"
               "  --quiet        do not echo the serial console (start-up steps, debug output)\n"
               "  --arena-mib N  memory arena of N MiB (default 64)\n"
               "  --fv FILE      hand this firmware volume image to the foundation, placed in arena memory\n"
               "                 with a memory allocation HOB and an FV HOB; repeatable\n"
               "  --vars FILE    keep the non-volatile EFI variables in FILE (created when missing), so\n"
               "                 they survive a restart with the same file; without it, in memory only\n"
               "  --profile[=SVG] after the boot, print the time of each image's load and entry point (most\n"
               "                 expensive first) and of each start-up step, and write the timeline chart to\n"
               "                 SVG (default boot-profile.svg)\n"
               "  --app FILE.efi [ARGS...]\n"
               "                 boot this UEFI application from its host folder (read-only) with ARGS,\n"
               "                 joined by spaces, as its load options. Everything after FILE.efi is ARGS.\n"
               "  --setup        show the Media Sanitization setup page (the form browser) over the disks;\n"
               "                 leaving the browser (Esc on its first page) ends the run with 0\n"
               "  --disk FILE    serve this disk-image file as a drive (512-byte blocks); erasing it writes\n"
               "                 the file, which keeps its size. A regular file of whole blocks, not a symbolic\n"
               "                 link; repeatable\n"
               "  --recovery-demo\n"
               "                 boot recovery-demo.efi (of the firmware build), which plays the recovery\n"
               "                 notice's screens: the download from 0 to 100 %%, both messages (each waits for\n"
               "                 Enter) and the help page with its QR code; with --screens, 25 frames a language\n"
               "  --lang CODE|all  the demo's language (en-US es-ES de-DE fr-FR zh-chs zh-cht ru-RU ko-KR uk-UA\n"
               "                 ja-JP pt-PT), or all eleven in turn; default en-US\n"
               "  --keys SCRIPT  take the keys from this file instead of the keyboard: names separated by\n"
               "                 blanks (up down left right enter esc f9 f10 + - space backspace), text:abc\n"
               "                 for typed characters (text:y answers a pop-up's question). When the script\n"
               "                 is used up and the firmware waits for more, the run ends with 1\n"
               "  --screens DIR  save every frame the screen shows (each one the UI engine pushes to the\n"
               "                 graphics output) as DIR/frame-0001.png, frame-0002.png, ... (DIR is made)\n"
               "Exit status: when the boot manager or a reset ended the run, its status: 0 for the boot\n"
               "summary, an application that returned EFI_SUCCESS or a reset, 1 for an application that\n"
               "failed or a watchdog expiry. Otherwise 0 when start-up ran to its end, 1 when it did not or\n"
               "the input was refused, 2 for a usage error, 3 when the firmware faulted (an image raised a\n"
               "processor exception; the foundation's exception dump names the image and the offset).\n",
               program);
}

// Differs from 1 and 2, so a calling script can tell a processor exception in the firmware from a
// failed start-up or a usage error.
constexpr int kExitFirmwareFaulted = 3;

// Serial text without its carriage returns.
void PrintSerialText(std::FILE* out, const std::string& text) {
  for (char c : text) {
    if (c != '\r') std::fputc(c, out);
  }
}

// The boot profile as a table on stdout and a chart in `svgPath`.
bool ReportProfile(const std::string& svgPath) {
  // The counter is the host's, calibrated at start-up against the
  // real-time PM timer.
  const BootProfileView view = ReadBootProfile(TscFrequency);
  std::fputs(BootProfileTable(view).c_str(), stdout);
  // The table is already on stdout at this point, so a chart that cannot be written does not cost
  // the user the figures.
  std::FILE* out = std::fopen(svgPath.c_str(), "w");
  const std::string svg = BootProfileSvg(view);
  // The tests run left to right: a file that did not open is not written, and fclose comes after a
  // full write. Its result counts too, because buffered bytes may reach the disk, and fail, only
  // when the file is closed.
  if (out == nullptr || std::fwrite(svg.data(), 1, svg.size(), out) != svg.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "foundation-boot: cannot write the profile chart %s: %s; give another path with "
                 "--profile=FILE\n", svgPath.c_str(), std::strerror(errno));
    return false;
  }
  std::printf("boot profile chart: %s (%zu images; open it in a browser)\n", svgPath.c_str(), view.Images.size());
  return true;
}

// Accepts a whole decimal number from 1 to 1048576 and stores it in bytes: "64" becomes 64 << 20 =
// 67108864. "64k" is refused because end stops at the k, and an empty string because end does not
// move. On failure *bytes keeps its value.
bool ParseMib(const char* text, UINTN* bytes) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a bad number.
  errno = 0;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  // Far beyond any use of the harness, and no shift overflows.
  if (errno != 0 || end == text || *end != 0 || mib == 0 || mib > (1ull << 20)) return false;
  *bytes = static_cast<UINTN>(mib) << 20;
  return true;
}

}  // namespace

// Runs in four stages: parse the arguments, check how they combine, boot, and report. A usage
// error returns 2 before anything boots. After the boot, a run that the firmware ended returns its
// own status, while a halted start-up leads to the listings and a status taken from the last
// start-up step.
int main(int argc, char** argv) {
  HostBootOptions options;
  options.EchoSerial = true;
  std::string profileSvg;
  options.HostServices = true;
  options.RealTime = true;
  std::string keysPath;
  // Remembers that the user chose a size, so that the larger default for --setup does not replace
  // it, even when the choice equals the normal default.
  bool arenaGiven = false;
  bool recoveryDemo = false;
  std::string language;
  // Options that take a value advance i themselves, so the value is not parsed as an option of its
  // own.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An option that needs a value but stands last matches none of the branches that test this,
    // and ends in the final else.
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(arg, "--quiet") == 0) {
      options.EchoSerial = false;
    } else if (std::strcmp(arg, "--profile") == 0 || std::strncmp(arg, "--profile=", 10) == 0) {
      // "--profile" has nine characters, so arg[9] is either the terminator or the equals sign.
      // "--profile=a.svg" gives "a.svg", and "--profile" alone gives the default name.
      profileSvg = arg[9] == '=' ? arg + 10 : "boot-profile.svg";
      if (profileSvg.empty()) {
        std::fprintf(stderr, "foundation-boot: --profile= needs a file name for the chart\n");
        return 2;
      }
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      PrintUsage(stdout, argv[0]);
      return 0;
    } else if (std::strcmp(arg, "--arena-mib") == 0 && hasValue) {
      arenaGiven = true;
      if (!ParseMib(argv[++i], &options.ArenaBytes)) {
        std::fprintf(stderr, "foundation-boot: --arena-mib %s: give a whole number of MiB from 1 to 1048576\n",
                     argv[i]);
        return 2;
      }
    } else if (std::strcmp(arg, "--vars") == 0 && hasValue) {
      options.Run.VarsPath = argv[++i];
    } else if (std::strcmp(arg, "--setup") == 0) {
      options.Run.Setup = true;
    } else if (std::strcmp(arg, "--disk") == 0 && hasValue) {
      // Repeated options add up, and the disks keep the order of the command line.
      options.Run.Disks.emplace_back(argv[++i]);
    } else if (std::strcmp(arg, "--recovery-demo") == 0) {
      recoveryDemo = true;
    } else if (std::strcmp(arg, "--lang") == 0 && hasValue) {
      language = argv[++i];
    } else if (std::strcmp(arg, "--screens") == 0 && hasValue) {
      options.Run.ScreensDir = argv[++i];
    } else if (std::strcmp(arg, "--keys") == 0 && hasValue) {
      keysPath = argv[++i];
    } else if (std::strcmp(arg, "--app") == 0 && hasValue) {
      options.Run.AppPath = argv[++i];
      // Takes the rest of the command line, including words that look like options: in "--app
      // x.efi --quiet" the application gets --quiet and the serial echo stays on. Harness options
      // therefore have to come before --app.
      for (++i; i < argc; ++i) options.Run.AppArgs.emplace_back(argv[i]);
    } else if (std::strcmp(arg, "--fv") == 0 && hasValue) {
      HostVolumeImage image;
      // The image is read during parsing, so an unreadable one ends the run before the boot. The
      // function returns its error as text, with an empty string for success. This is refused
      // input, not a usage error, hence status 1.
      const std::string error = ReadVolumeImageFile(argv[++i], &image);
      if (!error.empty()) {
        std::fprintf(stderr, "foundation-boot: %s\n", error.c_str());
        return 1;
      }
      options.Volumes.push_back(std::move(image));
    } else {
      // Tells a known option without its value from an unknown word: a final "--fv" reports "needs
      // a value", while "--foo" reports "is not an option". A new option that takes a value has to
      // be added to this list as well, or a missing value is reported as an unknown option.
      std::fprintf(
          stderr, "foundation-boot: %s %s\n", arg,
          std::strcmp(arg, "--arena-mib") == 0 || std::strcmp(arg, "--fv") == 0 || std::strcmp(arg, "--app") == 0 ||
                  std::strcmp(arg, "--vars") == 0 || std::strcmp(arg, "--disk") == 0 || std::strcmp(arg, "--keys") == 0 ||
                  std::strcmp(arg, "--screens") == 0 || std::strcmp(arg, "--lang") == 0
              ? "needs a value" : "is not an option");
      PrintUsage(stderr, argv[0]);
      return 2;
    }
  }
  // Counts the chosen modes: --setup with --app gives 1 + 0 + 1 = 2 and is refused, and no mode at
  // all is allowed. This has to run before the demo fills in AppPath below, or the demo would look
  // like a second mode.
  if ((options.Run.Setup ? 1 : 0) + (recoveryDemo ? 1 : 0) + (options.Run.AppPath.empty() ? 0 : 1) > 1) {
    std::fprintf(stderr, "foundation-boot: --app, --setup and --recovery-demo exclude each other\n");
    return 2;
  }
  if (!options.Run.Setup && !options.Run.Disks.empty()) {
    std::fprintf(stderr, "foundation-boot: --disk belongs to --setup\n");
    return 2;
  }
  if (!recoveryDemo && !language.empty()) {
    std::fprintf(stderr, "foundation-boot: --lang belongs to --recovery-demo\n");
    return 2;
  }
  if (recoveryDemo) {
    // The demo is an application like any other: the boot option, with the
    // language as its load options.
    options.Run.AppPath = FW_RECOVERY_DEMO_IMAGE;
    // The language is passed on unchecked, "all" included; it is the application that receives it.
    options.Run.AppArgs = {language.empty() ? std::string("en-US") : language};
  }
  if (!keysPath.empty()) {
    std::string error;
    // Read before the boot, so a missing or malformed script is reported without starting the
    // firmware.
    if (!hostglue::ReadKeyScriptFile(keysPath, &options.Run.Input, &error)) {
      std::fprintf(stderr, "foundation-boot: %s\n", error.c_str());
      return 1;
    }
    // Both flags go together with a script: keys come from Input instead of the keyboard, and the
    // run ends once the firmware waits for a key that the script no longer has.
    options.Run.ScriptedInput = true;
    options.Run.EndWhenInputIdle = true;
  }
  // The erase engine works in 64 MiB pieces.
  if (options.Run.Setup && !arenaGiven) options.ArenaBytes = 256ull << 20;
  // The line is built up from several prints and lists just what was asked for. The shift turns
  // bytes back into MiB.
  std::printf("host harness: booting the DXE foundation in a %zu MiB arena",
              static_cast<size_t>(options.ArenaBytes >> 20));
  for (const auto& volume : options.Volumes) {
    std::printf(", firmware volume %s (0x%zx bytes)", volume.Origin.c_str(), volume.Bytes.size());
  }
  if (!options.Run.AppPath.empty()) std::printf(", application %s", options.Run.AppPath.c_str());
  if (options.Run.Setup) std::printf(", setup");
  if (!options.Run.ScreensDir.empty()) std::printf(", frames to %s", options.Run.ScreensDir.c_str());
  for (const std::string& disk : options.Run.Disks) std::printf(", disk %s", disk.c_str());
  std::printf("\n");
  // Pushes the line out before the boot begins, so that it is not held in the buffer when stdout
  // is a file or a pipe.
  std::fflush(stdout);
  // The volume names and the echo flag are copied here because options is moved into the boot
  // object below and must not be read after that.
  std::vector<std::string> origins;
  for (const auto& volume : options.Volumes) origins.push_back(volume.Origin);
  const bool echoed = options.EchoSerial;
  HostBoot boot(std::move(options));
  // A false result covers two cases: the firmware raised a processor exception, or the boot failed
  // in another way. Both print the error, but they differ in exit status and in the dump.
  if (!boot.Boot()) {
    if (boot.Faulted()) {
      // Empties stdout first, so that the messages on stderr follow the console output when both
      // go to the same place.
      std::fflush(stdout);
      // The dump is on the console already unless it was not echoed.
      if (!echoed) PrintSerialText(stderr, boot.FaultDump());
      std::fprintf(stderr, "host harness: %s\n", boot.Error().c_str());
      return kExitFirmwareFaulted;
    }
    std::fprintf(stderr, "host harness: %s\n", boot.Error().c_str());
    return 1;
  }
  // Reported ahead of the profile and of the exit for an ended run, since frames may have been
  // saved in either case.
  if (!hostglue::SavedFrames().empty()) {
    std::printf("host harness: %zu frame(s) saved, the last %s\n", hostglue::SavedFrames().size(),
                hostglue::SavedFrames().back().c_str());
  }
  // Start-up is over either way; the profile covers it and the images the
  // boot manager started.
  if (!profileSvg.empty() && !ReportProfile(profileSvg)) return 1;
  // The boot manager or a reset ended the run, so its exit code becomes the program's and the
  // listings below are left out.
  if (boot.Ended()) {
    std::fflush(stdout);
    std::printf("\nhost harness: the run ended: %s (exit status %u)\n", boot.ExitReason().c_str(), boot.ExitCode());
    return static_cast<int>(boot.ExitCode());
  }
  // No boot manager ended the run: show what start-up made. The
  // foundation's services stay callable after it halts.
  DumpMemoryMap();
  DumpGcdMaps();
  PrintHandles();
  std::fputs(DescribeVolumes().c_str(), stdout);
  std::fputs(DescribeDrivers().c_str(), stdout);
  // Volumes and origins are matched by index, which relies on the boot object keeping the order of
  // the command line. A volume that has a handle at its base needs no message.
  for (size_t i = 0; i < boot.Volumes().size(); ++i) {
    if (VolumeProducedAt(boot.Volumes()[i].Base)) continue;
    const std::string& origin = origins[i];
    std::printf(
        "host harness: the foundation made no firmware volume of %s (placed at 0x%llx): it refused the volume "
        "or already has one of the same name; `fvbuild dump %s` shows its problems\n",
        origin.c_str(), static_cast<unsigned long long>(boot.Volumes()[i].Base), origin.c_str());
  }
  unsigned done = 0, pending = 0, skipped = 0;
  // Steps are numbered from 1, so the last one is kStartupStepCount itself. Steps that did not run
  // are not counted, and the three totals can add up to less than the number of steps.
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    switch (StartupSteps[step]) {
      case StepState::Done: ++done; break;
      case StepState::NotBuiltYet: ++pending; break;
      case StepState::Skipped: ++skipped; break;
      case StepState::NotRun: break;
    }
  }
  std::printf("host harness: start-up halted; %u steps done, %u skipped, %u not built yet\n", done, skipped, pending);
  // Success depends on the last step alone: skipped or unbuilt steps before it do not make the run
  // fail.
  return StartupSteps[kStartupStepCount] == StepState::Done ? 0 : 1;
}
