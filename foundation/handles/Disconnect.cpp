// DisconnectController: stops the drivers that manage a controller, their
// children first.
#include "foundation/handles/Handles.h"
#include "uefi/Guids.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

// With a count of 0 the list is not read, so a NULL list is allowed.
bool Contains(const EFI_HANDLE* list, UINTN count, EFI_HANDLE handle) {
  for (UINTN i = 0; i < count; ++i) {
    if (list[i] == handle) return true;
  }
  return false;
}

// The caller holds ProtocolLock, and visit must not add or remove records, because the walk
// continues from the link it was given.
template <typename Visit>
void ForEachOpen(HandleRecord* controller, Visit&& visit) {
  for (ListEntry* link : ListRange{&controller->InterfaceList}) {
    for (ListEntry* openLink : ListRange{&InterfaceOnHandle(link)->OpenRecords}) visit(OpenOfLink(openLink));
  }
}

// The distinct agents holding the controller by driver, in the order met.
EFI_STATUS CollectManagingDrivers(EFI_HANDLE controllerHandle, EFI_HANDLE** drivers, UINTN* count) {
  // One lock covers both the counting and the filling pass, so the array sized by the first cannot
  // overflow in the second.
  TplGuard guard(ProtocolLock);
  *drivers = nullptr;
  *count = 0;
  // The handle may have gone since the caller checked it. It then has no drivers, which is
  // reported as success with a count of 0.
  if (EFI_ERROR(CheckHandle(controllerHandle))) return EFI_SUCCESS;
  auto* controller = static_cast<HandleRecord*>(controllerHandle);
  UINTN total = 0;
  ForEachOpen(controller, [&](OpenProtocolRecord* open) {
    // Tests the bit, so opens that also carry EXCLUSIVE count. A driver holding two interfaces
    // adds 2 to total but gets one slot, so total is an upper bound.
    if ((open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) ++total;
  });
  if (total == 0) return EFI_SUCCESS;
  *drivers = static_cast<EFI_HANDLE*>(AllocateHandlePool(total * sizeof(EFI_HANDLE)));
  if (*drivers == nullptr) return EFI_OUT_OF_RESOURCES;
  ForEachOpen(controller, [&](OpenProtocolRecord* open) {
    if ((open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && !Contains(*drivers, *count, open->AgentHandle)) {
      (*drivers)[(*count)++] = open->AgentHandle;
    }
  });
  return EFI_SUCCESS;
}

// What one driver holds on the controller.
struct DriverUse {
  bool Managing = false;
  EFI_HANDLE* Children = nullptr;  // distinct child handles
  UINTN ChildCount = 0;
};

// Fills a fresh DriverUse from the open records as they stand now. A handle that has gone leaves
// the defaults, so the driver counts as not managing. The caller frees Children.
EFI_STATUS ReadDriverUse(EFI_HANDLE controllerHandle, EFI_HANDLE driver, DriverUse& use) {
  TplGuard guard(ProtocolLock);
  if (EFI_ERROR(CheckHandle(controllerHandle))) return EFI_SUCCESS;
  auto* controller = static_cast<HandleRecord*>(controllerHandle);
  UINTN childOpens = 0;
  ForEachOpen(controller, [&](OpenProtocolRecord* open) {
    if (open->AgentHandle != driver) return;
    if ((open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) use.Managing = true;
    if ((open->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) ++childOpens;
  });
  // Children matter only for a driver that manages the controller, so otherwise nothing is
  // allocated.
  if (!use.Managing || childOpens == 0) return EFI_SUCCESS;
  use.Children = static_cast<EFI_HANDLE*>(AllocateHandlePool(childOpens * sizeof(EFI_HANDLE)));
  if (use.Children == nullptr) return EFI_OUT_OF_RESOURCES;
  ForEachOpen(controller, [&](OpenProtocolRecord* open) {
    if (open->AgentHandle != driver || (open->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) return;
    // A child that opened several interfaces has several records but must be passed to Stop once.
    if (!Contains(use.Children, use.ChildCount, open->ControllerHandle)) {
      use.Children[use.ChildCount++] = open->ControllerHandle;
    }
  });
  return EFI_SUCCESS;
}

// Stops one managing driver; true when every Stop issued succeeded.
bool StopDriver(EFI_DRIVER_BINDING_PROTOCOL* binding, EFI_HANDLE controller, EFI_HANDLE child, const DriverUse& use) {
  EFI_STATUS status = EFI_SUCCESS;
  // A given child is stopped alone; otherwise all the driver's children go in one call. With no
  // children this step is skipped, since a count of 0 means stopping the controller itself.
  if (child != nullptr) {
    status = binding->Stop(binding, controller, 1, &child);
  } else if (use.ChildCount > 0) {
    status = binding->Stop(binding, controller, use.ChildCount, use.Children);
  }
  if (EFI_ERROR(status)) return false;
  // The driver lets go of the controller only once no child is left. Stopping one of three
  // children ends above, while stopping the only child continues here.
  if (child == nullptr || use.ChildCount == 1) status = binding->Stop(binding, controller, 0, nullptr);
  return !EFI_ERROR(status);
}

}  // namespace

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle,
                                       EFI_HANDLE childHandle) {
  {
    // The lock is released at the end of this block, because the Stop calls below run driver code
    // that calls back into the handle services.
    TplGuard guard(ProtocolLock);
    if (EFI_ERROR(CheckHandle(controllerHandle))) return EFI_INVALID_PARAMETER;
    if (childHandle != nullptr && EFI_ERROR(CheckHandle(childHandle))) return EFI_INVALID_PARAMETER;
  }

  EFI_HANDLE single[1] = {driverImageHandle};
  EFI_HANDLE* drivers = single;
  UINTN driverCount = 1;
  if (driverImageHandle == nullptr) {
    EFI_STATUS status = CollectManagingDrivers(controllerHandle, &drivers, &driverCount);
    if (EFI_ERROR(status)) return status;
    if (driverCount == 0) return EFI_SUCCESS;  // nothing manages the controller
  }

  // One driver that stops successfully is enough for success; a later driver that fails to stop
  // does not change that.
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < driverCount; ++i) {
    VOID* interface = nullptr;
    if (EFI_ERROR(HandleProtocol(drivers[i], const_cast<EFI_GUID*>(&EFI_DRIVER_BINDING_PROTOCOL_GUID), &interface))) {
      result = EFI_INVALID_PARAMETER;
      break;
    }
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
    // Read anew for each driver, because stopping an earlier one may have changed the open
    // records.
    DriverUse use;
    if (EFI_ERROR(ReadDriverUse(controllerHandle, drivers[i], use))) {
      result = EFI_OUT_OF_RESOURCES;
      break;
    }
    // A driver without the requested child is passed over and leaves the result unchanged.
    bool ownChild = childHandle == nullptr || Contains(use.Children, use.ChildCount, childHandle);
    if (use.Managing && ownChild && StopDriver(binding, controllerHandle, childHandle, use)) result = EFI_SUCCESS;
    FreeHandlePool(use.Children);
  }
  // Both breaks also arrive here. Only an array from CollectManagingDrivers is pool memory; single
  // is on the stack.
  if (drivers != single) FreeHandlePool(drivers);
  return result;
}
