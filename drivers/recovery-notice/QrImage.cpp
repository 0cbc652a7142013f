/*
 * Encodes a text into the encoder's shared static symbol and paints that into a newly allocated
 * buffer, which the caller receives through the image; if the allocation fails, the image is left
 * untouched.
 */
#include "drivers/recovery-notice/QrImage.h"

#include "drivers/recovery-notice/QrEncoder.h"
#include "support/MemoryLib.h"

EFI_STATUS EncodeQrImage(const CHAR8* text, UINTN length, QrImage* image) {
  (void)qr::EncodeSymbol(text, length);  // a failure renders the blank square
  const int size = qr::SymbolSize();
  const UINT32 side = qr::ImageSide(size);
  const UINTN bytes = static_cast<UINTN>(side) * side * sizeof(UINT32);
  UINT32* pixels = static_cast<UINT32*>(AllocateBootData(bytes));
  if (pixels == nullptr) return EFI_OUT_OF_RESOURCES;
  qr::Render(pixels);
  image->Pixels = pixels;
  image->Bytes = bytes;
  image->Side = side;
  return EFI_SUCCESS;
}
