// QR Code encoder for the support-article links: level M, versions 1 to 40,
// mixed numeric, alphanumeric and byte segments. All working storage is
// static and sized for version 40, so the encoder is not reentrant; only the
// rendered pixel square is allocated (QrImage.cpp).
#pragma once

#include "drivers/recovery-notice/QrTables.h"
#include "uefi/Base.h"

namespace qr {

// One segment of the chosen segmentation.
struct Segment {
  Mode SegmentMode;
  UINT16 Count;
};

// Encodes `length` bytes of `text` into the static module matrix. Returns
// the version (1 to 40), or 0 when the text does not fit version 40.
int EncodeSymbol(const CHAR8* text, UINTN length);

// The last successful encoding: symbol size in modules (4 x version + 17, or
// -1 after a failure), its modules (true = dark), segments, data bit count
// before the terminator, and the mask chosen.
int SymbolSize();
bool Module(int x, int y);
int SegmentCount();
Segment SegmentAt(int index);
int DataBitCount();
int ChosenMask();
// Penalty each mask scored in the last encoding.
int MaskPenalty(int mask);

// Penalty of the matrix as it stands (N1 + N2 + N3 + N4); exposed so tests
// can check the scoring on hand-made matrices.
int Penalty();
// The same score computed module by module (the path of symbols wider than
// 53 modules), to check the bit-parallel path against.
int PenaltyByModules();
// Test access to the working matrix: size and dark/light of one module.
void SetTestMatrix(int size, const UINT8* darkModules);

// Rendering: module size m = 150 / (size + 2), never below 1 (from version 33
// on the integer division gives 0), side (size + 2) x m. A failed encoding
// counts as size -1, which gives the blank 150 x 150 square.
UINT32 ModulePixels(int size);
UINT32 ImageSide(int size);
// Paints the last symbol into `pixels` (ImageSide x ImageSide, row by row).
void Render(UINT32* pixels);

inline constexpr UINT32 kLightPixel = 0xFFFFFFFF;
inline constexpr UINT32 kDarkPixel = 0xFF000000;

}  // namespace qr
