// Architectural protocol pointers the event and task-priority services
// consult. The architectural protocol tracking stores the interfaces here
// when they arrive; until then the pointers are NULL (runtime: the
// built-in instance). All are reset at every boot.
#pragma once

#include "pi/CpuArch.h"
#include "pi/RuntimeArch.h"
#include "pi/SmmBase2.h"

// NULL until the processor driver installs its protocol.
extern EFI_CPU_ARCH_PROTOCOL* CpuArch;
// NULL unless an SMM base protocol has been installed.
extern EFI_SMM_BASE2_PROTOCOL* SmmBase2;

// The built-in runtime protocol: collects runtime images and events until
// the runtime driver arrives and its lists are moved over.
extern EFI_RUNTIME_ARCH_PROTOCOL DefaultRuntimeArch;
// The runtime protocol the foundation currently uses (never NULL).
extern EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArch;

// Start-up: pointers and the built-in runtime protocol to their build-time
// values.
void ResetArchProtocolPointers();
