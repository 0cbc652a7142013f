// The hooks image services call into memory protection (image guards,
// runtime images in the memory attributes table). Memory protection is not
// part of this build yet: the hooks keep their contract (callable at any
// time, no effect before the CPU architectural protocol) and do nothing
// else, and the attributes-table flag is kept here for it.
#pragma once

#include "pi/RuntimeArch.h"
#include "uefi/protocol/LoadedImage.h"

// Memory attributes table flag: runtime code is protected against
// forward control-flow attacks.
inline constexpr UINT32 kAttributesRtForwardControlFlowGuard = 0x1;
extern UINT32 AttributesTableFlags;

void GuardImage(EFI_LOADED_IMAGE_PROTOCOL* loadedImage, EFI_DEVICE_PATH_PROTOCOL* devicePath);
void UnguardImage(EFI_LOADED_IMAGE_PROTOCOL* loadedImage);
void TrackRuntimeImage(EFI_RUNTIME_IMAGE_ENTRY* entry);
void UntrackRuntimeImage(EFI_RUNTIME_IMAGE_ENTRY* entry);
void ResetImageProtectionHooks();
