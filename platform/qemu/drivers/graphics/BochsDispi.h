// The "dispi" mode registers of QEMU's standard VGA (the Bochs VBE
// extension): an index port and a 16-bit data port.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT16 kDispiIndexPort = 0x1CE;
inline constexpr UINT16 kDispiDataPort = 0x1CF;

enum class DispiRegister : UINT16 {
  Id = 0x0,
  XResolution = 0x1,
  YResolution = 0x2,
  BitsPerPixel = 0x3,
  Enable = 0x4,
  Bank = 0x5,
  VirtualWidth = 0x6,
  VirtualHeight = 0x7,
  XOffset = 0x8,
  YOffset = 0x9,
  VideoMemory64K = 0xA,  // the VRAM's size in 64 KiB units
};

// Every interface revision the device may report answers the registers above.
inline constexpr UINT16 kDispiIdFirst = 0xB0C0;
inline constexpr UINT16 kDispiIdLast = 0xB0C5;

inline constexpr UINT16 kDispiEnabled = 0x01;
// While set (with the mode off), the resolution and depth registers read
// as the device's largest values.
inline constexpr UINT16 kDispiGetCaps = 0x02;
inline constexpr UINT16 kDispiLinearFrameBuffer = 0x40;

// The VGA attribute controller: its index register's palette-address-source
// bit must be set or the device shows a blank screen whatever the mode. A
// read of the input status register (colour or mono address) resets the
// controller's index/data flip-flop to "index".
inline constexpr UINT16 kVgaAttributePort = 0x3C0;
inline constexpr UINT16 kVgaStatusColourPort = 0x3DA;
inline constexpr UINT16 kVgaStatusMonoPort = 0x3BA;
inline constexpr UINT8 kVgaAttributePaletteSource = 0x20;
