#include "common/TestBoot.h"
