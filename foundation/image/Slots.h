// Service slots of image services.
#pragma once
#define SLOT_LoadImage PENDING(LoadImage)
#define SLOT_StartImage PENDING(StartImage)
#define SLOT_Exit PENDING(Exit)
#define SLOT_UnloadImage PENDING(UnloadImage)
