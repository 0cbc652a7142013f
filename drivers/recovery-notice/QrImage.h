// The rendered QR image of a support link, as the help page's QR objects
// carry it: pixel buffer, its size in bytes and its side in pixels.
#pragma once

#include "uefi/Base.h"

struct QrImage {
  UINT32* Pixels;
  UINTN Bytes;
  UINT32 Side;
};

// Encodes `text` at level M and renders it into a new boot-services pool
// buffer, never freed (the help page shows it for the life of the system).
// A text that does not fit gives the blank 150 x 150 image. Fails only when
// the pool is exhausted.
[[nodiscard]] EFI_STATUS EncodeQrImage(const CHAR8* text, UINTN length, QrImage* image);
