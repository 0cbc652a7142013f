// Service slots of the volume, configuration-table and dispatcher code.
#pragma once
#include "foundation/volumes/ConfigTable.h"
#include "foundation/volumes/VolumeBlock.h"
#define SLOT_InstallConfigurationTable (&InstallConfigurationTable)
#define SLOT_Dispatch PENDING_DXE(Dispatch)
#define SLOT_Schedule PENDING_DXE(Schedule)
#define SLOT_Trust PENDING_DXE(Trust)
#define SLOT_ProcessFirmwareVolume (&ProcessFirmwareVolume)
