// Service slots of start-up and exit.
#pragma once
#define SLOT_ExitBootServices PENDING(ExitBootServices)
