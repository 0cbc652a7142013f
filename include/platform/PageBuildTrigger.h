// PageBuildTrigger: installed by the platform's setup front end each time the
// setup pages are about to be shown. It carries no interface of its own;
// drivers that fill their pages late wait for its installation.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID PAGE_BUILD_TRIGGER_GUID = {
    0x71202eee, 0x5f53, 0x40d9, {0xab, 0x3d, 0x9e, 0x0c, 0x26, 0xd9, 0x66, 0x57}};
