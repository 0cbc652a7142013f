// EFI_HII_PACKAGE_LIST_PROTOCOL (UEFI standard, "HII Package List
// Protocol"): installed by the image loader on an image handle whose image
// carries an "HII" resource. The interface is the package list itself.
#pragma once

#include "uefi/hii/HiiPackage.h"

inline constexpr EFI_GUID EFI_HII_PACKAGE_LIST_PROTOCOL_GUID = {0x6a1ee763, 0xd47a, 0x43b4, {0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xfc}};

typedef EFI_HII_PACKAGE_LIST_HEADER* EFI_HII_PACKAGE_LIST_PROTOCOL;
