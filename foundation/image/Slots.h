// Service slots of image services.
#pragma once
#include "foundation/image/ImageServices.h"
#define SLOT_LoadImage (&LoadImage)
#define SLOT_StartImage (&StartImage)
#define SLOT_Exit (&Exit)
#define SLOT_UnloadImage (&UnloadImage)
