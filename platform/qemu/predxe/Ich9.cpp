/*
 * Reaches the bridge's configuration registers through an address port and a data port. Each
 * access writes the address first, so the pair must not be interleaved with other configuration
 * accesses.
 */
#include "platform/qemu/predxe/Ich9.h"

#include "support/Cpu.h"

namespace {
constexpr UINT16 kPciConfigAddress = 0xCF8;
constexpr UINT16 kPciConfigData = 0xCFC;
constexpr UINT32 kLpcDevice = 0x1F;
constexpr UINT32 kLpcVendorDevice = 0x29188086;  // Intel ICH9 LPC interface
constexpr UINT8 kPmBaseRegister = 0x40;
constexpr UINT8 kAcpiControlRegister = 0x44;
constexpr UINT8 kAcpiEnable = 0x80;

// Enable bit, bus 0, device 0x1F, function 0: register 0x44 gives 0x8000F844.
UINT32 LpcAddress(UINT8 reg) { return 0x80000000u | (kLpcDevice << 11) | (reg & 0xFCu); }

UINT32 LpcRead32(UINT8 reg) {
  IoWrite32(kPciConfigAddress, LpcAddress(reg));
  return IoRead32(kPciConfigData);
}
void LpcWrite32(UINT8 reg, UINT32 value) {
  IoWrite32(kPciConfigAddress, LpcAddress(reg));
  IoWrite32(kPciConfigData, value);
}
UINT8 LpcRead8(UINT8 reg) {
  IoWrite32(kPciConfigAddress, LpcAddress(reg));
  // The address holds only the dword, so the low two bits pick the byte within the data port.
  return IoRead8(static_cast<UINT16>(kPciConfigData + (reg & 3)));
}
void LpcWrite8(UINT8 reg, UINT8 value) {
  IoWrite32(kPciConfigAddress, LpcAddress(reg));
  IoWrite8(static_cast<UINT16>(kPciConfigData + (reg & 3)), value);
}
}  // namespace

bool Ich9EnableAcpiIo() {
  if (LpcRead32(0x00) != kLpcVendorDevice) return false;
  LpcWrite32(kPmBaseRegister, kIch9AcpiIoBase);
  // The base is set before decoding starts; the OR keeps the register's other bits.
  LpcWrite8(kAcpiControlRegister, static_cast<UINT8>(LpcRead8(kAcpiControlRegister) | kAcpiEnable));
  return (LpcRead32(kPmBaseRegister) & 0xFF80u) == kIch9AcpiIoBase;
}
