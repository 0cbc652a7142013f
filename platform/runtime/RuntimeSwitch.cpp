// SetVirtualAddressMap and ConvertPointer over the runtime architectural
// protocol record the foundation fills: the runtime images it registered
// and the runtime events it created.
#include "platform/common/TableCrc.h"
#include "platform/runtime/VirtualMap.h"
#include "support/Library.h"
#include "uefi/Guids.h"

namespace {

// The foundation links images and events in while boot services run; from
// ExitBootServices on only SetVirtualAddressMap changes it.
EFI_RUNTIME_ARCH_PROTOCOL Runtime = {};
// The caller's map, valid while SetVirtualAddressMap runs (ConvertPointer
// answers from it then and only then).
const EFI_MEMORY_DESCRIPTOR* SwitchMap = nullptr;
UINTN SwitchMapSize = 0;
UINTN SwitchDescriptorSize = 0;

EFI_STATUS EFIAPI ConvertPointer(UINTN debugDisposition, VOID** address) {
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  if (*address == nullptr) return (debugDisposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  UINT64 value = reinterpret_cast<UINT64>(*address);
  const EFI_STATUS status = ConvertWithMap(SwitchMap, SwitchMapSize, SwitchDescriptorSize, &value);
  if (EFI_ERROR(status)) return status;
  *address = reinterpret_cast<VOID*>(value);
  return EFI_SUCCESS;
}

template <typename T>
void Convert(T** pointer) {
  VOID* address = reinterpret_cast<VOID*>(*pointer);
  if (!EFI_ERROR(ConvertPointer(EFI_OPTIONAL_PTR, &address))) *pointer = reinterpret_cast<T*>(address);
}

// Every runtime image must have a virtual address before anything moves:
// a switch half done cannot be undone.
bool EveryImageMapped() {
  for (ListEntry* link : ListRange{&Runtime.ImageHead}) {
    const auto* image = LIST_RECORD(link, EFI_RUNTIME_IMAGE_ENTRY, Link);
    if (image->ImageSize == 0) continue;
    UINT64 first = reinterpret_cast<UINT64>(image->ImageBase), last = first + image->ImageSize - 1;
    if (EFI_ERROR(ConvertWithMap(SwitchMap, SwitchMapSize, SwitchDescriptorSize, &first)) ||
        EFI_ERROR(ConvertWithMap(SwitchMap, SwitchMapSize, SwitchDescriptorSize, &last))) {
      return false;
    }
    if (last - first != image->ImageSize - 1) return false;  // an image moves whole
  }
  return true;
}

void SignalVirtualAddressChange() {
  for (ListEntry* link : ListRange{&Runtime.EventHead}) {
    const auto* event = LIST_RECORD(link, EFI_RUNTIME_EVENT_ENTRY, Link);
    if (event->Type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE || event->NotifyFunction == nullptr) continue;
    event->NotifyFunction(reinterpret_cast<EFI_EVENT>(event->Event), event->NotifyContext);
  }
}

// The runtime services slots and the system table's pointers, which the
// operating system reads at their virtual addresses from now on.
void ConvertTables(EFI_SYSTEM_TABLE* system) {
  EFI_RUNTIME_SERVICES* rt = system->RuntimeServices;
  Convert(&rt->GetTime);
  Convert(&rt->SetTime);
  Convert(&rt->GetWakeupTime);
  Convert(&rt->SetWakeupTime);
  Convert(&rt->SetVirtualAddressMap);
  Convert(&rt->ConvertPointer);
  Convert(&rt->GetVariable);
  Convert(&rt->GetNextVariableName);
  Convert(&rt->SetVariable);
  Convert(&rt->GetNextHighMonotonicCount);
  Convert(&rt->ResetSystem);
  Convert(&rt->UpdateCapsule);
  Convert(&rt->QueryCapsuleCapabilities);
  Convert(&rt->QueryVariableInfo);
  rt->Hdr.CRC32 = 0;
  rt->Hdr.CRC32 = Crc32(rt, rt->Hdr.HeaderSize);
  Convert(&system->FirmwareVendor);
  Convert(&system->ConfigurationTable);
  Convert(&system->RuntimeServices);
  system->Hdr.CRC32 = 0;
  system->Hdr.CRC32 = Crc32(system, system->Hdr.HeaderSize);
}

// Last: once this driver's own image has moved, the absolute pointers in
// its data are virtual, so nothing after this step follows one.
void RelocateImages() {
  for (ListEntry *link = Runtime.ImageHead.Forward, *next = link->Forward; link != &Runtime.ImageHead;
       link = next, next = link->Forward) {
    const auto* image = LIST_RECORD(link, EFI_RUNTIME_IMAGE_ENTRY, Link);
    UINT64 target = reinterpret_cast<UINT64>(image->ImageBase);
    if (EFI_ERROR(ConvertWithMap(SwitchMap, SwitchMapSize, SwitchDescriptorSize, &target))) continue;
    (void)RelocateRuntimeImage(*image, target - reinterpret_cast<UINT64>(image->ImageBase));
  }
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN mapSize, UINTN descriptorSize, UINT32 version,
                                       EFI_MEMORY_DESCRIPTOR* map) {
  // Once only, and only after ExitBootServices.
  if (!Runtime.AtRuntime || Runtime.VirtualMode) return EFI_UNSUPPORTED;
  if (map == nullptr || version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      mapSize % descriptorSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  SwitchMap = map;
  SwitchMapSize = mapSize;
  SwitchDescriptorSize = descriptorSize;
  if (!EveryImageMapped()) {
    SwitchMap = nullptr;
    return EFI_NO_MAPPING;
  }
  Runtime.VirtualMode = TRUE;
  Runtime.MemoryMapVirtual = map;
  Runtime.MemoryMapSize = mapSize;
  Runtime.MemoryDescriptorSize = descriptorSize;
  // Taken first: a notify function may convert the library's pointers.
  EFI_SYSTEM_TABLE* system = LibSystemTable;
  SignalVirtualAddressChange();
  ConvertTables(system);
  RelocateImages();
  SwitchMap = nullptr;
  SwitchMapSize = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StartRuntimeArch(EFI_SYSTEM_TABLE* systemTable) {
  InitializeList(&Runtime.ImageHead);
  InitializeList(&Runtime.EventHead);
  Runtime.MemoryDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  Runtime.MemoryDescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  Runtime.MemoryMapSize = 0;
  Runtime.MemoryMapPhysical = nullptr;
  Runtime.MemoryMapVirtual = nullptr;
  Runtime.VirtualMode = FALSE;
  Runtime.AtRuntime = FALSE;
  SwitchMap = nullptr;
  SwitchMapSize = 0;
  EFI_RUNTIME_SERVICES* rt = systemTable->RuntimeServices;
  rt->SetVirtualAddressMap = &SetVirtualAddressMap;
  rt->ConvertPointer = &ConvertPointer;
  RefreshTableCrc(&rt->Hdr);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_RUNTIME_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Runtime);
}

EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArchRecord() { return &Runtime; }
