// Attribute changes the processor must apply go to the CPU architectural
// protocol once it has arrived.
#include "foundation/memory/GcdInternal.h"

EFI_STATUS PushCpuAttributes(UINT64, UINT64, UINT64) {
  // No CPU architectural protocol can have arrived in this build.
  return EFI_NOT_AVAILABLE_YET;
}
