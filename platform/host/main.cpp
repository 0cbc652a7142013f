// foundation-boot: boots the host-built foundation in the harness and shows
// what start-up did. `./run` calls this.
#include <cstdio>
#include <cstring>

#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "support/GuidNames.h"
#include "foundation/start/Startup.h"
#include "platform/host/HostBoot.h"

namespace {

// Every handle with its protocols, through the boot services a driver
// would use.
void PrintHandles() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) {
    std::printf("handles: none\n");
    return;
  }
  std::printf("handles: %zu\n", static_cast<size_t>(count));
  for (UINTN i = 0; i < count; ++i) {
    std::printf("  handle %p\n", handles[i]);
    EFI_GUID** guids = nullptr;
    UINTN guidCount = 0;
    if (EFI_ERROR(BootServices->ProtocolsPerHandle(handles[i], &guids, &guidCount))) continue;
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

}  // namespace

int main(int argc, char** argv) {
  HostBootOptions options;
  options.EchoSerial = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quiet") == 0) {
      options.EchoSerial = false;
    } else if (std::strcmp(argv[i], "--arena-mib") == 0 && i + 1 < argc) {
      options.ArenaBytes = static_cast<UINTN>(std::strtoull(argv[++i], nullptr, 10)) << 20;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quiet] [--arena-mib N]\n"
                   "Boots the DXE foundation on the simulated machine and prints its serial output.\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("host harness: booting the DXE foundation in a %zu MiB arena\n",
              static_cast<size_t>(options.ArenaBytes >> 20));
  std::fflush(stdout);
  HostBoot boot(options);
  if (!boot.Boot()) {
    std::fprintf(stderr, "host harness: the hand-off list did not fit in %zu bytes\n",
                 static_cast<size_t>(options.HobBytes));
    return 1;
  }
  // The foundation's services stay callable after it halts.
  DumpMemoryMap();
  PrintHandles();
  unsigned done = 0, pending = 0, skipped = 0;
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    switch (StartupSteps[step]) {
      case StepState::Done: ++done; break;
      case StepState::NotBuiltYet: ++pending; break;
      case StepState::Skipped: ++skipped; break;
      case StepState::NotRun: break;
    }
  }
  std::printf("host harness: start-up halted; %u steps done, %u skipped, %u not built yet\n", done, skipped, pending);
  return StartupSteps[kStartupStepCount] == StepState::Done ? 0 : 1;
}
