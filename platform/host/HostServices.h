// The emulator's host services (include/platform/HostServices.h): the host
// side of the table the platform drivers call, and the settings of the run
// they serve. Host-only code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/HostServices.h"

namespace hostglue {

struct HostRunSettings {
  // Empty: the boot summary. Otherwise the application's host path and its
  // arguments.
  std::string AppPath;
  std::vector<std::string> AppArgs;
  // Where non-volatile variables are kept across runs (created when
  // missing); empty: in memory only.
  std::string VarsPath;
  // The setup page over Disks instead of the summary or an application.
  bool Setup = false;
  // Where every frame of the screen is saved as frame-NNNN.png (made when
  // missing); empty: frames are not kept.
  std::string ScreensDir;
  // Disk-image files served as drives (read and written); regular files
  // only, no symbolic links.
  std::vector<std::string> Disks;
  // Where terminal output goes; unset: standard output. Called with the
  // tick held off, so it may allocate.
  std::function<void(const char* bytes, size_t count)> Terminal;
  // Terminal input for tests: these bytes instead of standard input.
  bool ScriptedInput = false;
  std::string Input;
  // With ScriptedInput: once every byte was read and the firmware idles
  // waiting for an interrupt, the run ends with status 1 (a key script
  // that does not finish its run cannot hang it).
  bool EndWhenInputIdle = false;
};

// How the run ended, once a driver called Exit.
struct HostRunEnd {
  bool Ended = false;
  uint32_t ExitCode = 0;
  char Reason[256] = {};
};

// Prepares the table for a boot: opens the application's folder, keeps the
// arena bounds for ProtectRange, and calls `onExit` (which must not return;
// the harness resumes its own context there) when a driver ends the run.
// Returns an error text, empty on success.
std::string StartHostServices(const HostRunSettings& settings, uint64_t arenaStart, uint64_t arenaEnd,
                              void (*onExit)(void* context), void* context);
// Stops the timer, closes every file, restores the terminal.
void StopHostServices();
HOST_SERVICES_PROTOCOL* HostServicesTable();
// Frames saved so far (their paths, in order).
const std::vector<std::string>& SavedFrames();
// True when scripted input that should end an idle run is used up.
bool ScriptedInputIdle();
const HostRunEnd& HostRunResult();

// Interrupt side (HostInterrupts.cpp).
void ResetHostInterrupts();
void StopIntervalTimer();
VOID EFIAPI HostSetInterruptState(BOOLEAN enabled);
BOOLEAN EFIAPI HostGetInterruptState();
VOID EFIAPI HostSetInterruptDispatch(HOST_INTERRUPT_DISPATCH dispatch);
EFI_STATUS EFIAPI HostSetIntervalTimer(UINT64 period, UINT32 vector);
VOID EFIAPI HostWaitForInterrupt();
// Ticks delivered and ticks that found interrupts off or host code busy
// and waited (tests).
uint64_t DeliveredTicks();
uint64_t DeferredTicks();

}  // namespace hostglue
