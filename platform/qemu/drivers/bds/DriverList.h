// The drivers the BDS finds running, for the boot log.
#pragma once

// One debug line per driver image still loaded (those whose entry point
// returned EFI_SUCCESS), in handle order, then their count.
void PrintRunningDrivers();
