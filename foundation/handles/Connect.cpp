// ConnectController: which driver bindings are tried on a controller, in
// which order, and the recursion into the children they create.
#include "foundation/handles/DevicePaths.h"
#include "foundation/handles/Handles.h"
#include "pi/Security2Arch.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/BusSpecificDriverOverride.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/DriverFamilyOverride.h"
#include "uefi/protocol/PlatformDriverOverride.h"

namespace {

// Per-attempt state of ConnectOneController.
struct BindingOrder {
  EFI_HANDLE* Buffer;  // driver-binding handles; NULL once placed
  UINTN BufferCount;
  EFI_DRIVER_BINDING_PROTOCOL** Sorted;  // BufferCount slots, in trial order
  UINTN Placed;                          // may exceed BufferCount; only stored slots are tried
  UINTN Stored() const { return Placed < BufferCount ? Placed : BufferCount; }
};

// A failed lookup becomes nullptr, so callers test one pointer and need no status.
template <typename T>
T* InterfaceOf(EFI_HANDLE handle, const EFI_GUID& protocol) {
  VOID* interface = nullptr;
  if (EFI_ERROR(HandleProtocol(handle, const_cast<EFI_GUID*>(&protocol), &interface))) return nullptr;
  return static_cast<T*>(interface);
}

EFI_DRIVER_BINDING_PROTOCOL* BindingOf(EFI_HANDLE handle) {
  return InterfaceOf<EFI_DRIVER_BINDING_PROTOCOL>(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID);
}

// ProtocolLock covers just the check and is released on return: the answer describes the moment of
// the call and does not keep the handle alive.
bool IsLiveHandle(EFI_HANDLE handle) {
  TplGuard guard(ProtocolLock);
  return !EFI_ERROR(CheckHandle(handle));
}

// With `image` set, `handle` is a driver image, and each listed binding whose ImageHandle matches
// it is placed through a nested call. Otherwise `handle` carries the binding itself. Handles that
// are no longer live are skipped.
void PlaceBinding(EFI_HANDLE handle, BindingOrder& order, bool image) {
  if (!IsLiveHandle(handle)) return;
  if (image) {
    for (UINTN i = 0; i < order.BufferCount; ++i) {
      // The nested call sets entries to nullptr while this loop runs. The buffer is never
      // compacted, so the index stays valid.
      if (order.Buffer[i] == nullptr) continue;
      EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(order.Buffer[i]);
      if (binding != nullptr && binding->ImageHandle == handle) PlaceBinding(order.Buffer[i], order, false);
    }
    return;
  }
  EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(handle);
  if (binding == nullptr) return;
  // Several sources can name the same binding. The first placement decides its rank, and later
  // ones change nothing.
  for (UINTN j = 0; j < order.Stored(); ++j) {
    if (order.Sorted[j] == binding) return;
  }
  // A handle from the context list may be missing from the buffer, so there can be more bindings
  // than slots. With BufferCount 3, a fourth distinct binding raises Placed to 4 but is not
  // stored, and Stored() stays 3.
  if (order.Placed < order.BufferCount) order.Sorted[order.Placed] = binding;
  ++order.Placed;
  // Clearing the entry keeps the later sources and the final sweep from considering this handle
  // again.
  for (UINTN i = 0; i < order.BufferCount; ++i) {
    if (order.Buffer[i] == handle) order.Buffer[i] = nullptr;
  }
}

void PlacePlatformOverrides(EFI_HANDLE controller, BindingOrder& order) {
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* platform = nullptr;
  if (EFI_ERROR(LocateProtocol(const_cast<EFI_GUID*>(&EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID), nullptr,
                               reinterpret_cast<VOID**>(&platform))) ||
      platform == nullptr) {
    return;
  }
  // GetDriver receives the previously returned image and answers with the next one, so `image`
  // must keep its value between calls. The first error ends the walk.
  EFI_HANDLE image = nullptr;
  while (!EFI_ERROR(platform->GetDriver(platform, controller, &image))) PlaceBinding(image, order, true);
}

// Family-override drivers in descending version, ties in buffer order.
void PlaceFamilyOverrides(BindingOrder& order) {
  for (;;) {
    // BufferCount stands for "no winner yet". Testing it separately from the version lets a driver
    // of version 0 win too.
    UINTN winner = order.BufferCount;
    UINT32 winnerVersion = 0;
    for (UINTN i = 0; i < order.BufferCount; ++i) {
      if (order.Buffer[i] == nullptr) continue;
      auto* family =
          InterfaceOf<EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL>(order.Buffer[i], EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID);
      if (family == nullptr) continue;
      UINT32 version = family->GetVersion(family);
      // Strictly greater keeps the earliest of equal versions: for versions 5, 9, 9 the passes
      // place index 1, then 2, then 0.
      if (winner == order.BufferCount || version > winnerVersion) {
        winner = i;
        winnerVersion = version;
      }
    }
    if (winner == order.BufferCount) return;
    EFI_HANDLE handle = order.Buffer[winner];
    PlaceBinding(handle, order, false);
    // A binding that could not be placed (its handle vanished, or its
    // interface is already in the list through another handle) must still
    // leave the passes, or they would never end.
    order.Buffer[winner] = nullptr;
  }
}

// Unlike the platform override, which is located system-wide, this protocol is read from the
// controller's own handle, so a controller without it adds nothing.
void PlaceBusSpecificOverrides(EFI_HANDLE controller, BindingOrder& order) {
  auto* bus = InterfaceOf<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL>(controller,
                                                                     EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID);
  if (bus == nullptr) return;
  EFI_HANDLE image = nullptr;
  while (!EFI_ERROR(bus->GetDriver(bus, &image))) PlaceBinding(image, order, true);
}

// Highest Version first; a later entry wins only when strictly greater.
void SortTail(BindingOrder& order, UINTN start) {
  // When more bindings were placed than stored, `start` can lie beyond `end`, and the loop then
  // does nothing.
  UINTN end = order.Stored();
  for (UINTN p = start; p < end; ++p) {
    UINTN best = p;
    for (UINTN q = p + 1; q < end; ++q) {
      if (order.Sorted[q]->Version > order.Sorted[best]->Version) best = q;
    }
    // The swap can carry an entry past others of its own version: 3a, 3b, 7 becomes 7, 3b, 3a.
    // Equal versions therefore need not keep their placement order.
    if (best != p) {
      EFI_DRIVER_BINDING_PROTOCOL* swap = order.Sorted[p];
      order.Sorted[p] = order.Sorted[best];
      order.Sorted[best] = swap;
    }
  }
}

// A failed lookup counts as 0, which can never exceed the earlier count and so never causes
// another attempt.
UINTN CountDriverBindings() {
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr,
                                   &count, &buffer))) {
    count = 0;
  }
  FreeHandlePool(buffer);
  return count;
}

// One pass over the list, from the first slot each time: the first binding
// that supports the controller is started and leaves the list.
bool StartSupportedBindings(BindingOrder& order, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  bool started = false;
  // Starting a driver can change what the others support, so each attempt to start one sends the
  // search back to slot 0. Every further round has emptied one slot, which bounds the loop by the
  // number of stored bindings.
  for (bool tried = true; tried;) {
    tried = false;
    for (UINTN j = 0; j < order.Stored(); ++j) {
      EFI_DRIVER_BINDING_PROTOCOL* binding = order.Sorted[j];
      if (binding == nullptr || EFI_ERROR(binding->Supported(binding, controller, remaining))) continue;
      // Cleared before Start, so a binding whose Start fails is not picked again in this attempt.
      order.Sorted[j] = nullptr;
      if (!EFI_ERROR(binding->Start(binding, controller, remaining))) started = true;
      tried = true;
      break;
    }
  }
  return started;
}

// Builds the trial order from the context list, platform, family and bus-specific overrides, then
// the remaining bindings by version. EFI_NOT_READY asks the caller to begin again with a new list.
EFI_STATUS ConnectOneController(EFI_HANDLE controller, EFI_HANDLE* contextList, EFI_DEVICE_PATH_PROTOCOL* remaining) {
  BindingOrder order{};
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_DRIVER_BINDING_PROTOCOL_GUID), nullptr,
                                   &order.BufferCount, &order.Buffer)) ||
      order.BufferCount == 0) {
    FreeHandlePool(order.Buffer);
    return EFI_NOT_FOUND;
  }
  order.Sorted = static_cast<EFI_DRIVER_BINDING_PROTOCOL**>(
      AllocateZeroHandlePool(order.BufferCount * sizeof(EFI_DRIVER_BINDING_PROTOCOL*)));
  if (order.Sorted == nullptr) {
    FreeHandlePool(order.Buffer);
    return EFI_OUT_OF_RESOURCES;
  }

  if (contextList != nullptr) {
    // The list ends at a null entry. Its entries are taken as binding handles, not images, and the
    // earliest gets the first slot.
    for (EFI_HANDLE* entry = contextList; *entry != nullptr; ++entry) PlaceBinding(*entry, order, false);
  }
  PlacePlatformOverrides(controller, order);
  PlaceFamilyOverrides(order);
  PlaceBusSpecificOverrides(controller, order);
  // Slots before this point keep the order their sources gave them; only those after it are
  // sorted. With two overrides among five bindings, slots 2 to 4 are sorted.
  UINTN tailStart = order.Placed;
  for (UINTN i = 0; i < order.BufferCount; ++i) {
    if (order.Buffer[i] != nullptr) PlaceBinding(order.Buffer[i], order, false);
  }
  UINTN firstCount = order.BufferCount;
  // Only the handles are released. BufferCount must stay, because Stored() still uses it as the
  // limit of Sorted.
  FreeHandlePool(order.Buffer);
  order.Buffer = nullptr;

  // Drivers that arrived while the list was built (through the override
  // calls) call for a fresh attempt.
  if (CountDriverBindings() > firstCount) {
    FreeHandlePool(order.Sorted);
    // No driver has been started at this point, so rebuilding the list repeats no Start.
    return EFI_NOT_READY;
  }
  SortTail(order, tailStart);
  bool started = StartSupportedBindings(order, controller, remaining);
  FreeHandlePool(order.Sorted);
  if (started) return EFI_SUCCESS;
  // A remaining path that is just an end node asks for no child, so the connect succeeds even if
  // no driver started.
  if (remaining != nullptr && IsDevicePathEnd(remaining)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

// The path the security driver must authorise; `owned` is set when it is a
// new pool buffer.
EFI_STATUS AuthorisationPath(EFI_DEVICE_PATH_PROTOCOL* controllerPath, EFI_DEVICE_PATH_PROTOCOL* remaining,
                             BOOLEAN recursive, EFI_DEVICE_PATH_PROTOCOL** path, bool* owned) {
  *path = controllerPath;
  *owned = false;
  // A recursive connect is authorised on the controller's path alone, even when a remaining path
  // was given.
  if (remaining == nullptr || recursive) return EFI_SUCCESS;
  UINTN controllerSize = ValidatedPathSize(controllerPath);
  UINTN remainingSize = ValidatedPathSize(remaining);
  // A malformed path cannot be joined; the controller's path is what the
  // security driver sees then.
  if (controllerSize == 0 || remainingSize == 0) return EFI_SUCCESS;
  // The controller path's end node is dropped so the joined path runs on into `remaining`, whose
  // own end node closes it. Sizes 24 and 10 give a prefix of 20 and a buffer of 30 bytes.
  UINTN prefix = controllerSize - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto* joined = static_cast<UINT8*>(AllocateZeroHandlePool(prefix + remainingSize));
  // Nothing may be connected without its authorisation: running out of pool
  // here fails the connect.
  if (joined == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMemory(joined, controllerPath, prefix);
  CopyMemory(joined + prefix, remaining, remainingSize);
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(joined);
  *owned = true;
  return EFI_SUCCESS;
}

// Runs before any driver is tried. The connect goes ahead unasked when no security protocol is
// installed or the controller has no device path; otherwise an error from the security driver is
// passed back to the caller.
EFI_STATUS AuthoriseConnect(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) {
  EFI_SECURITY2_ARCH_PROTOCOL* security = nullptr;
  if (EFI_ERROR(LocateProtocol(const_cast<EFI_GUID*>(&EFI_SECURITY2_ARCH_PROTOCOL_GUID), nullptr,
                               reinterpret_cast<VOID**>(&security))) ||
      security == nullptr) {
    return EFI_SUCCESS;
  }
  auto* controllerPath = InterfaceOf<EFI_DEVICE_PATH_PROTOCOL>(controller, EFI_DEVICE_PATH_PROTOCOL_GUID);
  if (controllerPath == nullptr) return EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  bool owned = false;
  EFI_STATUS status = AuthorisationPath(controllerPath, remaining, recursive, &path, &owned);
  if (EFI_ERROR(status)) return status;
  // No file buffer is passed: the question concerns the device path only.
  status = security->FileAuthentication(security, path, nullptr, 0, FALSE);
  // When not owned, `path` is the interface installed on the controller and must not be freed.
  if (owned) FreeHandlePool(path);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

// The children of a controller: the controllers of its interfaces' child
// opens, once per open record.
EFI_STATUS CollectChildren(EFI_HANDLE controller, EFI_HANDLE** children, UINTN* count) {
  *children = nullptr;
  *count = 0;
  // Held across both walks, so the number of records counted still matches the number copied. The
  // caller gets a copy and can connect the children without the lock.
  TplGuard guard(ProtocolLock);
  // A driver started just before may have removed the controller. That counts as having no
  // children, not as an error.
  if (EFI_ERROR(CheckHandle(controller))) return EFI_SUCCESS;
  auto* handle = static_cast<HandleRecord*>(controller);
  UINTN total = 0;
  for (ListEntry* link : ListRange{&handle->InterfaceList}) {
    for (ListEntry* openLink : ListRange{&InterfaceOnHandle(link)->OpenRecords}) {
      if ((OpenOfLink(openLink)->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) ++total;
    }
  }
  if (total == 0) return EFI_SUCCESS;
  *children = static_cast<EFI_HANDLE*>(AllocateHandlePool(total * sizeof(EFI_HANDLE)));
  if (*children == nullptr) return EFI_OUT_OF_RESOURCES;
  for (ListEntry* link : ListRange{&handle->InterfaceList}) {
    for (ListEntry* openLink : ListRange{&InterfaceOnHandle(link)->OpenRecords}) {
      OpenProtocolRecord* open = OpenOfLink(openLink);
      // This test must stay the same as the one in the counting walk, or the array could overrun.
      if ((open->Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0)
        (*children)[(*count)++] = open->ControllerHandle;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE* driverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive) {
  if (!IsLiveHandle(controllerHandle)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = AuthoriseConnect(controllerHandle, remainingDevicePath, recursive);
  if (EFI_ERROR(status)) return status;

  EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
  if (remainingDevicePath != nullptr) {
    // All attempts work from this private copy, so the caller's buffer is not read again once
    // drivers start to run.
    remaining = DuplicatePath(remainingDevicePath);
    if (remaining == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  do {
    status = ConnectOneController(controllerHandle, driverImageHandle, remaining);
  } while (status == EFI_NOT_READY);
  FreeHandlePool(remaining);
  // Past this point the children are visited even if no driver started on the controller itself,
  // since earlier connects may have created some.
  if (!recursive) return status;

  EFI_HANDLE* children = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(CollectChildren(controllerHandle, &children, &count))) return EFI_OUT_OF_RESOURCES;
  // Each child goes through its own handle check and authorisation, without the caller's driver
  // list or remaining path. Its result is dropped: the returned status speaks for the controller
  // alone.
  for (UINTN i = 0; i < count; ++i) (void)ConnectController(children[i], nullptr, nullptr, TRUE);
  FreeHandlePool(children);
  return status;
}
