// What each service-table slot holds. Each subsystem names its own slots in
// its Slots.h: the implementing function, or PENDING while the subsystem is
// not built.
#pragma once

#include "foundation/start/Globals.h"

// A slot whose service is not provided yet holds a placeholder of the
// slot's own type that does nothing and returns EFI_NOT_AVAILABLE_YET (the
// value of NotAvailableYet); void slots just return.
template <typename Slot>
struct PendingSlot;
template <typename R, typename... A>
struct PendingSlot<R(EFIAPI*)(A...)> {
  static R EFIAPI Call(A...) {
    if constexpr (!__is_same(R, void)) return static_cast<R>(NotAvailableYet());
  }
};
template <typename R, typename... A>
struct PendingSlot<R(EFIAPI*)(A..., ...)> {
  static R EFIAPI Call(A..., ...) { return static_cast<R>(NotAvailableYet()); }
};

#define PENDING(slot) (&PendingSlot<decltype(EFI_BOOT_SERVICES::slot)>::Call)
#define PENDING_RT(slot) (&PendingSlot<decltype(EFI_RUNTIME_SERVICES::slot)>::Call)
#define PENDING_DXE(slot) (&PendingSlot<decltype(EFI_DXE_SERVICES::slot)>::Call)

#include "foundation/events/Slots.h"
#include "foundation/handles/Slots.h"
#include "foundation/image/Slots.h"
#include "foundation/memory/Slots.h"
#include "foundation/start/Slots.h"
#include "foundation/volumes/Slots.h"
