// Device-path node layouts (UEFI standard, "Device Path Protocol").
#pragma once

#include "uefi/Base.h"

// Made of bytes only, so its alignment is 1 and a node may start at any address. Nodes in a path
// are packed end to end, and one of odd length leaves the next unaligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian, whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// Ends the whole path, whereas the instance subtype below ends one instance and another follows
// it.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Subtypes have meaning only together with Type: HW_PCI_DP, ACPI_DP and MEDIA_HARDDRIVE_DP are all
// 1.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;

#pragma pack(push, 1)
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

// An ACPI device by its compressed EISA id (EisaPnpId) and unique id.
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

// The compressed EISA form of "PNPxxxx": the vendor letters in the low
// word, the product number in the high word.
inline constexpr UINT32 EisaPnpId(UINT16 product) { return 0x41D0u | (static_cast<UINT32>(product) << 16); }
// Evaluates to 0x0A0341D0, the id of PNP0A03.
inline constexpr UINT32 kPciRootBridgeHid = EisaPnpId(0x0A03);

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Placeholder for a text of variable length that starts at offset 4. Its size comes from the
  // node length, not from sizeof, which covers one character.
  CHAR16 PathName[1];
};
#pragma pack(pop)

// Builds the value from single bytes, so alignment does not matter: bytes 04 01 give 0x0104, or
// 260. The result is not checked; a loop that steps by it must reject values under 4, as 0 would
// never advance.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}
// The length must include the 4-byte header, so a PCI node stores 6.
inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL* node, UINT16 length) {
  node->Length[0] = static_cast<UINT8>(length);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}
// Both fields are needed: an end-of-instance node has the same Type, and stopping there would cut
// off the remaining instances.
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
