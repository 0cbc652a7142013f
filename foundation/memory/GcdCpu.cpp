// Attribute changes the processor must apply go to the CPU architectural
// protocol once it has arrived.
#include "foundation/events/ArchProtocols.h"
#include "foundation/memory/GcdInternal.h"

EFI_STATUS PushCpuAttributes(UINT64 base, UINT64 length, UINT64 attributes) {
  if (CpuArch == nullptr) return EFI_NOT_AVAILABLE_YET;
  return CpuArch->SetMemoryAttributes(CpuArch, base, length, attributes);
}
