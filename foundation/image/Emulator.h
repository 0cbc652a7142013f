// Image emulators: protocol instances that run images of other processor
// types, collected as they are installed.
#pragma once

#include "support/List.h"
#include "uefi/DevicePath.h"

struct ImageEmulatorProtocol;
typedef BOOLEAN(EFIAPI* IMAGE_EMULATOR_SUPPORTS)(ImageEmulatorProtocol* This, UINT16 ImageType,
                                                 EFI_DEVICE_PATH_PROTOCOL* DevicePath);
typedef EFI_STATUS(EFIAPI* IMAGE_EMULATOR_REGISTER)(ImageEmulatorProtocol* This, EFI_PHYSICAL_ADDRESS ImageBase,
                                                    UINT64 ImageSize, EFI_PHYSICAL_ADDRESS* EntryPoint);
typedef EFI_STATUS(EFIAPI* IMAGE_EMULATOR_UNREGISTER)(ImageEmulatorProtocol* This, EFI_PHYSICAL_ADDRESS ImageBase);

struct ImageEmulatorProtocol {
  IMAGE_EMULATOR_SUPPORTS Supports;
  IMAGE_EMULATOR_REGISTER Register;
  IMAGE_EMULATOR_UNREGISTER Unregister;
  UINT32 InterfaceVersion;
  UINT16 Machine;
};

// One collected emulator, in arrival order on EmulatorList.
struct EmulatorEntry {
  ListEntry Link;
  ImageEmulatorProtocol* Emulator;
  UINT16 Machine;
};

extern ListEntry EmulatorList;
// Registration of the start-up notification (LocateHandle key).
extern VOID* EmulatorRegistration;

// Notify function of the start-up registration: appends every newly
// installed emulator to EmulatorList.
VOID EFIAPI OnEmulatorArrival(EFI_EVENT event, VOID* context);
// Start-up: the list empty and the registration forgotten.
void ResetEmulatorList();
