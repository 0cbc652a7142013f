// Names of the GUIDs this firmware knows, for dumps and the host harness.
#pragma once

#include "uefi/Base.h"

// The constant's name ("EFI_LOADED_IMAGE_PROTOCOL_GUID"), or NULL when the
// GUID is not one of the project's constants.
const char* GuidName(const EFI_GUID& guid);
// Writes "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and a NUL into `text`.
void FormatGuid(const EFI_GUID& guid, char (&text)[37]);
