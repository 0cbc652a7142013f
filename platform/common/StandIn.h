// Small helpers shared by the platform stand-ins (freestanding; they reach
// the foundation only through the image's library globals).
#pragma once

#include "support/Library.h"
#include "uefi/SystemTable.h"

// Raises the task priority for a scope, as drivers guard their own data:
// ScopedTpl guard;  (TPL_NOTIFY by default). Notify functions and callbacks
// into other drivers are made after the guard ends.
class ScopedTpl {
 public:
  explicit ScopedTpl(EFI_TPL level = TPL_NOTIFY) : Saved(LibBootServices->RaiseTPL(level)) {}
  ~ScopedTpl() { LibBootServices->RestoreTPL(Saved); }
  ScopedTpl(const ScopedTpl&) = delete;
  ScopedTpl& operator=(const ScopedTpl&) = delete;

 private:
  EFI_TPL Saved;
};

// Signature words of the stand-ins' private records.
inline constexpr UINT32 StandInSignature(char a, char b, char c, char d) {
  return static_cast<UINT32>(static_cast<UINT8>(a)) | (static_cast<UINT32>(static_cast<UINT8>(b)) << 8) |
         (static_cast<UINT32>(static_cast<UINT8>(c)) << 16) | (static_cast<UINT32>(static_cast<UINT8>(d)) << 24);
}
