// InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces:
// GUID/interface pairs ending with a NULL GUID, all or nothing.
#include "foundation/handles/Handles.h"
#include "uefi/Guids.h"

// The services use the Microsoft x64 convention in both builds; on the host
// their variable arguments need the matching va_list.
#if defined(FW_HOST_BUILD)
#define MS_VA_LIST __builtin_ms_va_list
#define MS_VA_START(list, last) __builtin_ms_va_start(list, last)
#define MS_VA_END(list) __builtin_ms_va_end(list)
#else
#include <stdarg.h>
#define MS_VA_LIST va_list
#define MS_VA_START(list, last) va_start(list, last)
#define MS_VA_END(list) va_end(list)
#endif
#define MS_VA_ARG(list, type) __builtin_va_arg(list, type)

namespace {

// A handle with an identical device path already exists.
bool DevicePathAlreadyInstalled(VOID* interface) {
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(interface);
  EFI_HANDLE existing = nullptr;
  EFI_STATUS status = LocateDevicePath(const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &path, &existing);
  return !EFI_ERROR(status) && path != nullptr && IsDevicePathEnd(path);
}

}  // namespace

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL oldTpl = RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE callerValue = *handle;

  EFI_STATUS status = EFI_SUCCESS;
  UINTN attempted = 0;
  MS_VA_LIST args;
  MS_VA_START(args, handle);
  for (;;) {
    auto* protocol = MS_VA_ARG(args, EFI_GUID*);
    if (protocol == nullptr) break;
    VOID* interface = MS_VA_ARG(args, VOID*);
    ++attempted;
    if (GuidEqual(*protocol, EFI_DEVICE_PATH_PROTOCOL_GUID) && DevicePathAlreadyInstalled(interface)) {
      status = EFI_ALREADY_STARTED;
      break;
    }
    status = InstallInterfaceCommon(handle, protocol, EFI_NATIVE_INTERFACE, interface, true);
    if (EFI_ERROR(status)) break;
  }
  MS_VA_END(args);

  if (EFI_ERROR(status)) {
    // Every pair before the failing one was installed; remove them in
    // argument order.
    MS_VA_START(args, handle);
    for (UINTN i = 0; i + 1 < attempted; ++i) {
      auto* protocol = MS_VA_ARG(args, EFI_GUID*);
      VOID* interface = MS_VA_ARG(args, VOID*);
      (void)UninstallProtocolInterface(*handle, protocol, interface);
    }
    MS_VA_END(args);
    *handle = callerValue;
  }
  RestoreTPL(oldTpl);
  return status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  // Basic algorithm: the removals are simulated before anything changes, so
  // a call that must fail leaves every interface in place. Each pair must be
  // installed and named once: a pair named twice is gone the second time,
  // and its first removal may already have emptied and freed the handle.
  // While the pairs go the handle is pinned: driver code run by a removal (a
  // Stop) may remove a later pair itself and empty the handle early, and the
  // rollback must still find the same handle to put the pairs back on.
  MS_VA_LIST args;
  LockAcquire(ProtocolLock);
  bool removable = !EFI_ERROR(CheckHandle(handle));
  auto* record = static_cast<HandleRecord*>(handle);
  MS_VA_START(args, handle);
  for (UINTN index = 0; removable; ++index) {
    auto* protocol = MS_VA_ARG(args, EFI_GUID*);
    if (protocol == nullptr) break;
    VOID* interface = MS_VA_ARG(args, VOID*);
    removable = LookupInterfaceRecord(record, *protocol, interface) != nullptr;
    MS_VA_LIST earlier;
    MS_VA_START(earlier, handle);
    for (UINTN i = 0; i < index && removable; ++i) {
      auto* earlierProtocol = MS_VA_ARG(earlier, EFI_GUID*);
      VOID* earlierInterface = MS_VA_ARG(earlier, VOID*);
      removable = !(GuidEqual(*earlierProtocol, *protocol) && earlierInterface == interface);
    }
    MS_VA_END(earlier);
  }
  MS_VA_END(args);
  if (!removable) {
    LockRelease(ProtocolLock);
    return EFI_INVALID_PARAMETER;
  }
  ++record->Pins;
  LockRelease(ProtocolLock);

  EFI_STATUS status = EFI_SUCCESS;
  UINTN removed = 0;
  MS_VA_START(args, handle);
  for (;;) {
    auto* protocol = MS_VA_ARG(args, EFI_GUID*);
    if (protocol == nullptr) break;
    VOID* interface = MS_VA_ARG(args, VOID*);
    status = UninstallProtocolInterface(handle, protocol, interface);
    if (EFI_ERROR(status)) break;
    ++removed;
  }
  MS_VA_END(args);

  if (EFI_ERROR(status)) {
    MS_VA_START(args, handle);
    for (UINTN i = 0; i < removed; ++i) {
      auto* protocol = MS_VA_ARG(args, EFI_GUID*);
      VOID* interface = MS_VA_ARG(args, VOID*);
      EFI_HANDLE same = handle;
      (void)InstallInterfaceCommon(&same, protocol, EFI_NATIVE_INTERFACE, interface, true);
    }
    MS_VA_END(args);
    status = EFI_INVALID_PARAMETER;
  }
  LockAcquire(ProtocolLock);
  --record->Pins;
  FreeHandleIfUnused(record);
  LockRelease(ProtocolLock);
  return status;
}
