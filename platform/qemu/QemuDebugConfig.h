// The debug-output configuration the q35 machine hands to its images: the
// legacy UART at 0x3F8 only, 115200 baud (data byte 4 on, speed code 0).
#pragma once

#include "uefi/Base.h"

inline constexpr UINT8 kQemuDebugOutputConfig[8] = {0, 0, 0, 0, 1, 0, 0, 0};
