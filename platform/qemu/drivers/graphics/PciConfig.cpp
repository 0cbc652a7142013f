/*
 * Each access first writes the register's address to one port and then moves the data through
 * another. The two steps share one address latch, so no other configuration access may come
 * between them.
 */
#include "platform/qemu/drivers/graphics/PciConfig.h"

#include "support/Cpu.h"

namespace {
constexpr UINT16 kPciConfigAddress = 0xCF8;
constexpr UINT16 kPciConfigData = 0xCFC;

// Selects the register's dword; the data port's byte lanes pick inside it.
void Select(PciLocation at, UINT8 reg) {
  // Bit 31 enables the access. Bus 0, device 1, function 0, register 0x10 gives 0x80000810.
  IoWrite32(kPciConfigAddress, 0x80000000u | (static_cast<UINT32>(at.Bus) << 16) |
                                   (static_cast<UINT32>(at.Device & 0x1F) << 11) |
                                   (static_cast<UINT32>(at.Function & 0x7) << 8) | (reg & 0xFCu));
}
}  // namespace

UINT32 PciRead32(PciLocation at, UINT8 reg) {
  Select(at, reg);
  return IoRead32(kPciConfigData);
}
void PciWrite32(PciLocation at, UINT8 reg, UINT32 value) {
  Select(at, reg);
  IoWrite32(kPciConfigData, value);
}
UINT16 PciRead16(PciLocation at, UINT8 reg) {
  Select(at, reg);
  // Register 0x06 selects the dword at 0x04 and is read at port 0xCFE.
  return IoRead16(static_cast<UINT16>(kPciConfigData + (reg & 2)));
}
void PciWrite16(PciLocation at, UINT8 reg, UINT16 value) {
  Select(at, reg);
  // A 16-bit write leaves the other half of the dword untouched.
  IoWrite16(static_cast<UINT16>(kPciConfigData + (reg & 2)), value);
}
UINT8 PciRead8(PciLocation at, UINT8 reg) {
  Select(at, reg);
  // Register 0x0E selects the dword at 0x0C and is read at 0xCFE.
  return IoRead8(static_cast<UINT16>(kPciConfigData + (reg & 3)));
}
