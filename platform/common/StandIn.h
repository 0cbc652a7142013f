// Small helpers shared by the platform stand-ins (freestanding; they reach
// the foundation only through the image's library globals).
#pragma once

#include "support/Library.h"
#include "uefi/SystemTable.h"

// Raises the task priority for a scope, as drivers guard their own data:
// ScopedTpl guard;  (TPL_NOTIFY by default). Notify functions and callbacks
// into other drivers are made after the guard ends.
// A caller already above the level (a timer handler at TPL_HIGH_LEVEL) is
// left where it is: raising to a lower level is not allowed. The current
// level is learnt the one legal way, by raising to the top and restoring.
// A runtime driver's LibBootServices is NULL after ExitBootServices
// (RuntimeDriver.h): there is no TPL then, and the operating system
// serialises its calls, so the guard does nothing.
class ScopedTpl {
 public:
  explicit ScopedTpl(EFI_TPL level = TPL_NOTIFY) {
    if (LibBootServices == nullptr) {
      Saved = 0;
      Raised = false;
      return;
    }
    Saved = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
    LibBootServices->RestoreTPL(Saved);
    Raised = Saved < level;
    if (Raised) (void)LibBootServices->RaiseTPL(level);
  }
  ~ScopedTpl() {
    if (Raised) LibBootServices->RestoreTPL(Saved);
  }
  ScopedTpl(const ScopedTpl&) = delete;
  ScopedTpl& operator=(const ScopedTpl&) = delete;

 private:
  EFI_TPL Saved;
  bool Raised;
};

// Signature words of the stand-ins' private records.
inline constexpr UINT32 StandInSignature(char a, char b, char c, char d) {
  return static_cast<UINT32>(static_cast<UINT8>(a)) | (static_cast<UINT32>(static_cast<UINT8>(b)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(c)) << 16) | (static_cast<UINT32>(static_cast<UINT8>(d)) << 24);
}
