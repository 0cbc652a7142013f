#include "platform/graphics/FrameBlt.h"

namespace {

constexpr UINTN kPixelBytes = sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

bool InsideScreen(const FrameSurface& screen, UINTN x, UINTN y, UINTN width, UINTN height) {
  return x <= screen.Width && width <= screen.Width - x && y <= screen.Height && height <= screen.Height - y;
}

// The Blt buffer's row of the rectangle's line `y`, or nullptr when the
// rectangle's rows do not fit in a row of `delta` bytes or the offset
// overflows. Delta must hold whole pixels: a row that starts inside a pixel
// has no meaning for a 32-bit buffer (refused, the safe reading).
EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BufferRow(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, UINTN delta, UINTN x, UINTN y,
                                         UINTN width) {
  if (delta % kPixelBytes != 0) return nullptr;
  const UINTN rowPixels = delta / kPixelBytes;
  if (x > rowPixels || width > rowPixels - x) return nullptr;
  UINTN offset = 0;
  if (__builtin_mul_overflow(y, delta, &offset) || __builtin_add_overflow(offset, x * kPixelBytes, &offset)) {
    return nullptr;
  }
  return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(reinterpret_cast<UINT8*>(buffer) + offset);
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL* ScreenRow(const FrameSurface& screen, UINTN x, UINTN y) {
  return screen.Pixels + y * screen.PixelsPerScanLine + x;
}

void CopyPixels(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* to, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* from, UINTN count) {
  for (UINTN i = 0; i < count; ++i) to[i] = from[i];
}

// A row that overlaps its own source to the right is copied from its end.
void MovePixels(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* to, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL* from, UINTN count) {
  if (to <= from) {
    CopyPixels(to, from, count);
    return;
  }
  for (UINTN i = count; i > 0; --i) to[i - 1] = from[i - 1];
}

}  // namespace

EFI_STATUS FrameBlt(const FrameSurface& screen, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* bltBuffer,
                    EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX, UINTN sourceY, UINTN destinationX,
                    UINTN destinationY, UINTN width, UINTN height, UINTN delta) {
  if (screen.Pixels == nullptr || operation >= EfiGraphicsOutputBltOperationMax) return EFI_INVALID_PARAMETER;
  if (width == 0 || height == 0) return EFI_INVALID_PARAMETER;
  if (operation != EfiBltVideoToVideo && bltBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (delta == 0) delta = width * kPixelBytes;

  switch (operation) {
    case EfiBltVideoFill: {
      if (!InsideScreen(screen, destinationX, destinationY, width, height)) return EFI_INVALID_PARAMETER;
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = *bltBuffer;
      for (UINTN y = 0; y < height; ++y) {
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL* row = ScreenRow(screen, destinationX, destinationY + y);
        for (UINTN x = 0; x < width; ++x) row[x] = colour;
      }
      return EFI_SUCCESS;
    }
    case EfiBltVideoToBltBuffer:
      // The last row is checked first: when it fits, every row above it does.
      if (!InsideScreen(screen, sourceX, sourceY, width, height) || destinationY + height - 1 < destinationY ||
          BufferRow(bltBuffer, delta, destinationX, destinationY + height - 1, width) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (UINTN y = 0; y < height; ++y) {
        CopyPixels(BufferRow(bltBuffer, delta, destinationX, destinationY + y, width),
                   ScreenRow(screen, sourceX, sourceY + y), width);
      }
      return EFI_SUCCESS;
    case EfiBltBufferToVideo:
      if (!InsideScreen(screen, destinationX, destinationY, width, height) || sourceY + height - 1 < sourceY ||
          BufferRow(bltBuffer, delta, sourceX, sourceY + height - 1, width) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (UINTN y = 0; y < height; ++y) {
        CopyPixels(ScreenRow(screen, destinationX, destinationY + y),
                   BufferRow(bltBuffer, delta, sourceX, sourceY + y, width), width);
      }
      return EFI_SUCCESS;
    default:
      break;
  }
  if (!InsideScreen(screen, sourceX, sourceY, width, height) ||
      !InsideScreen(screen, destinationX, destinationY, width, height)) {
    return EFI_INVALID_PARAMETER;
  }
  // Overlapping rectangles: rows are taken in the order that reads each
  // source row before it is written over.
  const bool bottomFirst = destinationY > sourceY;
  for (UINTN i = 0; i < height; ++i) {
    const UINTN y = bottomFirst ? height - 1 - i : i;
    MovePixels(ScreenRow(screen, destinationX, destinationY + y), ScreenRow(screen, sourceX, sourceY + y), width);
  }
  return EFI_SUCCESS;
}
