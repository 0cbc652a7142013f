// A probe image for the loader tests: a driver (or, built with
// PROBE_APPLICATION, an application) that calls back into boot services
// as a mailbox protocol tells it and writes down what it saw.
#include "tests/firmware/images/Probe.h"
#include "uefi/Guids.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

EFI_GUID MailboxGuid = kProbeMailboxGuid;
EFI_GUID ProducedGuid = kProbeProducedGuid;
EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// The marker and a pointer to it that only base relocation keeps right.
volatile UINT32 Marker = 0x4D524B52;
volatile UINT32* volatile MarkerPointer = &Marker;

EFI_BOOT_SERVICES* Services = nullptr;
ProbeMailbox* Mailbox = nullptr;
UINT32 ProducedInterface = 0;

EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE) {
  if (Mailbox == nullptr) return EFI_SUCCESS;
  ++Mailbox->UnloadCalls;
  return Mailbox->UnloadStatus;
}

// Exit from a few frames down: StartImage must unwind them all.
__attribute__((noinline)) void ExitFromDepth(EFI_HANDLE image, unsigned depth) {
  if (depth > 0) {
    ExitFromDepth(image, depth - 1);
    return;
  }
  UINTN chars = 0;
  while (chars < 15 && Mailbox->ExitText[chars] != 0) ++chars;
  UINTN bytes = (chars + 1) * sizeof(CHAR16);
  VOID* data = nullptr;
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, bytes, &data))) bytes = 0;
  for (UINTN i = 0; data != nullptr && i <= chars; ++i) static_cast<CHAR16*>(data)[i] = Mailbox->ExitText[i];
  Services->Exit(image, Mailbox->Status, bytes, static_cast<CHAR16*>(data));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  Services = system->BootServices;
  VOID* found = nullptr;
  if (EFI_ERROR(Services->LocateProtocol(&MailboxGuid, nullptr, &found))) {
#ifdef PROBE_APPLICATION
    return EFI_ABORTED;
#else
    return EFI_SUCCESS;
#endif
  }
  Mailbox = static_cast<ProbeMailbox*>(found);
  ++Mailbox->Runs;
  Mailbox->SeenImageHandle = image;
  Mailbox->MarkerAddress = reinterpret_cast<UINT64>(&Marker);
  Mailbox->MarkerPointer = reinterpret_cast<UINT64>(MarkerPointer);
  EFI_TPL level = Services->RaiseTPL(TPL_HIGH_LEVEL);
  Services->RestoreTPL(level);
  Mailbox->TplAtEntry = level;

  VOID* interface = nullptr;
  if (!EFI_ERROR(Services->HandleProtocol(image, &LoadedImageGuid, &interface))) {
    auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    Mailbox->SeenLoadOptionsSize = loaded->LoadOptionsSize;
    Mailbox->SeenLoadOptions = loaded->LoadOptions;
    Mailbox->SeenImageBase = loaded->ImageBase;
    if (Mailbox->SetUnload != 0) loaded->Unload = &ProbeUnload;
  }

  switch (Mailbox->Action) {
    case kProbeExitNested:
      ExitFromDepth(image, 3);
      Mailbox->OtherResult = EFI_ABORTED;  // Exit came back: a fault the test sees
      break;
    case kProbeInstallProtocol: {
      EFI_HANDLE produced = nullptr;
      Mailbox->OtherResult =
          Services->InstallProtocolInterface(&produced, &ProducedGuid, EFI_NATIVE_INTERFACE, &ProducedInterface);
      Mailbox->ProducedHandle = reinterpret_cast<UINT64>(produced);
      break;
    }
    case kProbeRaiseTplAndExit:
      Services->RaiseTPL(TPL_NOTIFY);
      Services->Exit(image, Mailbox->Status, 0, nullptr);
      break;
    case kProbeExitOther: Mailbox->OtherResult = Services->Exit(Mailbox->OtherImage, Mailbox->Status, 0, nullptr); break;
    case kProbeStartOther: Mailbox->OtherResult = Services->StartImage(Mailbox->OtherImage, nullptr, nullptr); break;
    default: break;
  }
  return Mailbox->Status;
}
