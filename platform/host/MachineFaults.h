// Firmware images run natively in the host process, and images written for
// real hardware use a few instructions a Linux process may not execute:
// port I/O, cli/sti, hlt, MSR and control-register access, and loads and
// stores to device registers that are no memory here. Each faults; the
// handler decodes the instruction at the faulting address, carries it out
// against the simulated machine (a port or register with no device model
// reads all ones, as on a real bus) and resumes after it.
//
// Every other fault of such code (invalid opcode, divide error, page fault,
// general protection, breakpoint) is a processor exception of the firmware
// and goes to the foundation's exception dispatcher (ImageExceptions.h).
//
// Only code inside the armed range (the arena the images are loaded into)
// is helped, and a call from it through a bad pointer; any other fault goes
// on to the handler that was there before (the sanitizers' report, or the
// default action).
#pragma once

#include <cstdint>

namespace hostglue {

// Handles faults of code in [start, end) from now on.
void ArmMachineFaults(uint64_t start, uint64_t end);
// Stops; faults go straight to the earlier handlers again.
void DisarmMachineFaults();

// How many instructions were carried out for the images (tests).
uint64_t EmulatedInstructions();

}  // namespace hostglue
