// PCI configuration space of the q35's bus 0 through the legacy mechanism
// (address port 0xCF8, data port 0xCFC), as the pre-DXE phase reaches the
// LPC bridge: the machine's MMCONFIG window is not programmed by anyone.
#pragma once

#include "uefi/Base.h"

struct PciLocation {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
};

inline constexpr UINT8 kPciVendorIdRegister = 0x00;
inline constexpr UINT8 kPciCommandRegister = 0x04;
inline constexpr UINT8 kPciHeaderTypeRegister = 0x0E;
inline constexpr UINT8 kPciBar0Register = 0x10;
inline constexpr UINT16 kPciCommandIo = 0x0001;
inline constexpr UINT16 kPciCommandMemory = 0x0002;
inline constexpr UINT8 kPciMultiFunction = 0x80;
inline constexpr UINT32 kPciBarIo = 0x1;
inline constexpr UINT32 kPciBarMemoryTypeMask = 0x6;
inline constexpr UINT32 kPciBarMemory64 = 0x4;
inline constexpr UINT32 kPciBarMemoryAddressMask = 0xFFFFFFF0u;

UINT32 PciRead32(PciLocation at, UINT8 reg);
void PciWrite32(PciLocation at, UINT8 reg, UINT32 value);
UINT16 PciRead16(PciLocation at, UINT8 reg);
void PciWrite16(PciLocation at, UINT8 reg, UINT16 value);
UINT8 PciRead8(PciLocation at, UINT8 reg);
