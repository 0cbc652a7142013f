// The four Blt operations of EFI_GRAPHICS_OUTPUT_PROTOCOL over a linear
// 32-bit framebuffer (blue, green, red, reserved bytes per pixel), kept apart
// from any device: the q35 VGA driver and the emulator's graphics stand-in
// share it, and the host tests run it on plain memory.
#pragma once

#include "uefi/protocol/GraphicsOutput.h"

// The visible screen of the current mode: Height rows of Width pixels,
// each row PixelsPerScanLine pixels from the next.
struct FrameSurface {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL* Pixels;
  UINT32 Width;
  UINT32 Height;
  UINT32 PixelsPerScanLine;
};

// Blt with the protocol's arguments. Nothing is clipped: a rectangle that
// leaves the screen, or leaves a row of the Blt buffer (Delta bytes; 0 means
// Width pixels), is refused with EFI_INVALID_PARAMETER before any pixel is
// touched. VideoToVideo copes with overlapping rectangles.
[[nodiscard]] EFI_STATUS FrameBlt(const FrameSurface& screen, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bltBuffer,
                                  EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX, UINTN sourceY,
                                  UINTN destinationX, UINTN destinationY, UINTN width, UINTN height, UINTN delta);
