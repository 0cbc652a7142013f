// What start-up asks of the volume readers.
#pragma once

#include "uefi/Base.h"

// A block protocol instance, without parent, on every firmware-volume HOB in
// list order, with the authentication status of the first FV3 HOB of the
// same base and length (0 when none). Results are not checked.
void CreateVolumesFromHobs(const VOID* hobStart);

// The block-protocol notification at TPL_CALLBACK with OnFvbArrival,
// signalled once so that volumes installed before it are read too. false
// when the event could not be created or registered.
bool ArmVolumeReaders();

// Start-up: no open section streams and no registration of an earlier boot.
void ResetVolumeServices();
