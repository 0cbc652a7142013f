// Graphics output stand-in: a linear 32-bit framebuffer in boot-services
// memory with a few fixed modes, installed as EFI_GRAPHICS_OUTPUT_PROTOCOL.
// Host tests read the framebuffer back (and save it as PNG) through the
// protocol's Mode, as a screen grabber would.
#pragma once

#include "uefi/protocol/GraphicsOutput.h"

// Modes in mode-number order: the three layout-class screens, then two
// screens without a layout class.
struct GraphicsMode {
  UINT32 Width;
  UINT32 Height;
};
inline constexpr GraphicsMode kGraphicsModes[] = {{1366, 768}, {1440, 900}, {1440, 960}, {1920, 1080}, {800, 600}};
inline constexpr UINT32 kGraphicsModeCount = sizeof(kGraphicsModes) / sizeof(kGraphicsModes[0]);

// Installed with the graphics output: the screen's user (the UI engine's
// display refresh) presents each finished frame, which the stand-in hands
// to the emulator's frame service (--screens) when there is one.
inline constexpr EFI_GUID GraphicsFrameProtocolGuid = {
    0x9c4f1e27, 0x5b08, 0x4a6d, {0x83, 0xe2, 0x1f, 0x70, 0xa9, 0x5c, 0x36, 0xd4}};
struct GraphicsFrameProtocol {
  UINT64 Revision;  // 1
  // The framebuffer as it is now is one frame. EFI_UNSUPPORTED when
  // nothing keeps frames.
  EFI_STATUS(EFIAPI* Present)();
  // Frames presented since the protocol was installed.
  UINT64 Presented;
};

// Installs the protocol on a new handle with mode `initialMode` set (a
// framebuffer cleared to black).
[[nodiscard]] EFI_STATUS InstallGraphicsOutput(UINT32 initialMode, EFI_HANDLE* handle);

extern "C" EFI_STATUS EFIAPI GraphicsOutputEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
