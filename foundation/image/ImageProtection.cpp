/*
 * Holds the attributes-table flag, which starts set and is set again by the reset, beside image
 * hooks with empty bodies.
 */
#include "foundation/image/ImageProtection.h"

UINT32 AttributesTableFlags = kAttributesRtForwardControlFlowGuard;

void GuardImage(EFI_LOADED_IMAGE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*) {}
void UnguardImage(EFI_LOADED_IMAGE_PROTOCOL*) {}
void TrackRuntimeImage(EFI_RUNTIME_IMAGE_ENTRY*) {}
void UntrackRuntimeImage(EFI_RUNTIME_IMAGE_ENTRY*) {}
void ResetImageProtectionHooks() { AttributesTableFlags = kAttributesRtForwardControlFlowGuard; }
