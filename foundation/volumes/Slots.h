// Service slots of the volume, configuration-table and dispatcher code.
#pragma once
#include "foundation/volumes/ConfigTable.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/volumes/VolumeBlock.h"
#define SLOT_InstallConfigurationTable (&InstallConfigurationTable)
#define SLOT_Dispatch (&Dispatch)
#define SLOT_Schedule (&Schedule)
#define SLOT_Trust (&Trust)
#define SLOT_ProcessFirmwareVolume (&ProcessFirmwareVolume)
