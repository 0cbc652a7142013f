// Service slots of start-up and exit.
#pragma once

#include "foundation/start/ExitBootServices.h"

#define SLOT_ExitBootServices (&ExitBootServices)
