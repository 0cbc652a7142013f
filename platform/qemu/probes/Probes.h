// The q35 test drivers' own GUIDs, and the CMOS bytes the probes that
// reset the machine keep their marks in across the reset.
#pragma once

#include "support/Cpu.h"
#include "uefi/Base.h"

inline UINT8 ProbeCmosRead(UINT8 reg) {
  IoWrite8(0x70, static_cast<UINT8>(reg | 0x80));  // NMI stays disabled
  return IoRead8(0x71);
}
inline void ProbeCmosWrite(UINT8 reg, UINT8 value) {
  IoWrite8(0x70, static_cast<UINT8>(reg | 0x80));
  IoWrite8(0x71, value);
}

// Installed (no interface) by the timer probe once its timer event fired;
// the ud2 probe waits for it, so the dump comes after the timer check.
inline constexpr EFI_GUID QemuTimerProbeDoneGuid = {0x5c2a9e17, 0x3b6d, 0x4f80, {0x9e, 0x1a, 0x7d, 0x4c, 0x2b, 0x8f, 0x60, 0x13}};

// Installed by the console probe once it read its key; the ud2 probe waits
// for it too.
inline constexpr EFI_GUID QemuConsoleProbeDoneGuid = {0x5c2a9e17, 0x3b6d, 0x4f80, {0x9e, 0x1a, 0x7d, 0x4c, 0x2b, 0x8f, 0x60, 0x14}};
