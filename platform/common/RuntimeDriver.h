// What a runtime driver of the platform does about the two transitions of
// its life: at ExitBootServices its library globals drop the boot services
// (ScopedTpl then guards nothing; callers at runtime are serialised by the
// operating system), and at SetVirtualAddressMap a hook of its own converts
// the pointers it keeps, before the library's own pointers are converted.
#pragma once

#include "uefi/SystemTable.h"

// Converts the pointers the driver keeps; `rt` is the runtime services
// table whose ConvertPointer to use (still at its physical address).
typedef void (*VirtualAddressHook)(EFI_RUNTIME_SERVICES* rt);

// Creates the two events; `hook` may be NULL. Call from the entry point.
[[nodiscard]] EFI_STATUS TrackRuntimeTransitions(VirtualAddressHook hook);

// True once ExitBootServices has been called.
bool AtRuntime();

// rt->ConvertPointer on `*pointer` (a pointer of any type), in place: a
// pointer it cannot convert stays as it is.
template <typename T>
inline void ConvertRuntimePointer(EFI_RUNTIME_SERVICES* rt, T** pointer) {
  if (*pointer != nullptr) (void)rt->ConvertPointer(0, reinterpret_cast<VOID**>(pointer));
}
