// The mailbox between the host tests and the probe images: a test installs
// it as a protocol, the probe finds it with LocateProtocol, does what the
// command says and writes down what it saw. Shared by the freestanding
// probe and the host tests, so plain fixed-size fields only.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID kProbeMailboxGuid = {
    0x5c1f7a2e, 0x93b4, 0x4d61, {0x8e, 0x0a, 0x27, 0x6b, 0xd4, 0x19, 0xc3, 0x55}};
// Installed by the probe on a new handle for the InstallProtocol action.
inline constexpr EFI_GUID kProbeProducedGuid = {
    0x5c1f7a2e, 0x93b4, 0x4d61, {0x8e, 0x0a, 0x27, 0x6b, 0xd4, 0x19, 0xc3, 0x56}};

enum ProbeAction : UINT32 {
  kProbeReturn = 0,           // return Status from the entry point
  kProbeExitNested = 1,       // call Exit(Status, ExitText) three calls deep
  kProbeInstallProtocol = 2,  // install kProbeProducedGuid on a new handle, then return Status
  kProbeRaiseTplAndExit = 3,  // raise to TPL_NOTIFY, then Exit(Status) without data
  kProbeExitOther = 4,        // call Exit on OtherImage, note its result, then return Status
  kProbeStartOther = 5,       // StartImage(OtherImage), note its result, then return Status
};

struct ProbeMailbox {
  UINT32 Action;
  UINT32 SetUnload;  // non-zero: the probe installs an Unload function
  EFI_STATUS Status;
  EFI_STATUS UnloadStatus;  // returned by the Unload function
  EFI_HANDLE OtherImage;
  CHAR16 ExitText[16];  // NUL-terminated; exit data for kProbeExitNested
  // Written by the probe.
  UINT32 Runs;
  UINT32 UnloadCalls;
  EFI_HANDLE SeenImageHandle;
  UINT32 SeenLoadOptionsSize;
  VOID* SeenLoadOptions;
  VOID* SeenImageBase;
  UINT64 MarkerAddress;         // where the probe's marker variable is
  UINT64 MarkerPointer;         // a relocated pointer to it, as stored in the image
  UINT64 TplAtEntry;
  EFI_STATUS OtherResult;       // of Exit/StartImage on OtherImage
  UINT64 ProducedHandle;        // handle of kProbeProducedGuid
};
