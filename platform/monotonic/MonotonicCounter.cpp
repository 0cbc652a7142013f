// The monotonic counter architectural protocol: GetNextMonotonicCount and
// GetNextHighMonotonicCount, and CalculateCrc32, which it writes into the
// boot services table so the table CRCs the foundation computes become
// real. The high half starts at 1 each boot: there is no non-volatile
// store behind it yet.
#include "platform/monotonic/MonotonicCounter.h"

#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "uefi/Guids.h"

namespace {

UINT64 Count = 0;  // guarded by TPL_HIGH_LEVEL

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  ScopedTpl guard(TPL_HIGH_LEVEL);
  *count = Count;
  // The low half wraps into the high half, as the next high count would.
  ++Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* high) {
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  ScopedTpl guard(TPL_HIGH_LEVEL);
  Count = ((Count >> 32) + 1) << 32;
  *high = static_cast<UINT32>(Count >> 32);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StartMonotonicCounter(EFI_SYSTEM_TABLE* systemTable) {
  Count = 1ull << 32;
  EFI_BOOT_SERVICES* bs = systemTable->BootServices;
  bs->GetNextMonotonicCount = &GetNextMonotonicCount;
  bs->CalculateCrc32 = &CalculateCrc32;
  systemTable->RuntimeServices->GetNextHighMonotonicCount = &GetNextHighMonotonicCount;
  RefreshTableCrc(&bs->Hdr);
  RefreshTableCrc(&systemTable->RuntimeServices->Hdr);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr);
}
