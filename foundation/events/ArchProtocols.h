// Architectural protocol pointers the event and task-priority services
// consult. The architectural protocol tracking stores the interfaces here
// when they arrive; until then the pointers are NULL (runtime: the
// built-in instance). All are reset at every boot.
#pragma once

#include "pi/BdsArch.h"
#include "pi/CpuArch.h"
#include "pi/MetronomeArch.h"
#include "pi/RuntimeArch.h"
#include "pi/Security2Arch.h"
#include "pi/SecurityArch.h"
#include "pi/SmmBase2.h"
#include "pi/TimerArch.h"
#include "pi/WatchdogArch.h"

// NULL until the processor driver installs its protocol.
extern EFI_CPU_ARCH_PROTOCOL* CpuArch;
// NULL unless an SMM base protocol has been installed.
extern EFI_SMM_BASE2_PROTOCOL* SmmBase2;

// The other architectural protocols the foundation calls: NULL until their
// drivers install them (the tracking of start-up stores each on arrival).
extern EFI_SECURITY_ARCH_PROTOCOL* SecurityArch;
extern EFI_SECURITY2_ARCH_PROTOCOL* Security2Arch;
extern EFI_METRONOME_ARCH_PROTOCOL* MetronomeArch;
extern EFI_TIMER_ARCH_PROTOCOL* TimerArch;
extern EFI_BDS_ARCH_PROTOCOL* BdsArch;
extern EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* WatchdogArch;

// The built-in runtime protocol: collects runtime images and events until
// the runtime driver arrives and its lists are moved over.
extern EFI_RUNTIME_ARCH_PROTOCOL DefaultRuntimeArch;
// The runtime protocol the foundation currently uses (never NULL).
extern EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArch;

// Start-up: pointers and the built-in runtime protocol to their build-time
// values.
void ResetArchProtocolPointers();
