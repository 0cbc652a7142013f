// Version choice and the encoder's public operations over the stages.
#include "drivers/recovery-notice/QrWork.h"

namespace qr {

namespace {

// Smallest version of the group holding `bits`, or 0.
int FitVersion(int group, int bits) {
  // Rounds up to whole codewords: 129 bits need 17. The terminator is not counted, as
  // BuildCodewords shortens it when fewer than four bits are left.
  const int bytes = (bits + 7) / 8;
  for (int v = kGroupFirst[group]; v <= kGroupLast[group]; ++v) {
    if (DataCodewordsM(v) >= bytes) return v;
  }
  return 0;
}

}  // namespace

int EncodeSymbol(const CHAR8* text, UINTN length) {
  // Stays -1 until BuildMatrix sets the real size, so an early return already reads as a failure.
  State.Size = -1;
  State.RunCount = 0;
  if (length > static_cast<UINTN>(kMaxRuns)) return 0;
  for (int group = 0; group < 3; ++group) {
    // The bits are rebuilt for each version group, and FitVersion searches only the group they
    // were built for.
    if (!BuildDataBits(text, static_cast<int>(length), group)) continue;
    const int version = FitVersion(group, State.BitCount);
    if (version == 0) continue;
    // Must precede BuildMatrix, which places State.Codewords into the modules.
    BuildCodewords(version);
    BuildMatrix(version);
    return version;
  }
  State.Size = -1;
  State.RunCount = 0;
  return 0;
}

int SymbolSize() { return State.Size; }

bool Module(int x, int y) {
  if (State.Size <= 0 || x < 0 || y < 0 || x >= State.Size || y >= State.Size) return false;
  // Same packing as Pack, low bit first: at size 21, module (3, 1) is bit 24, so byte 3, bit 0.
  const int bit = y * State.Size + x;
  return (State.Packed[bit >> 3] >> (bit & 7)) & 1;
}

int SegmentCount() { return State.RunCount; }
Segment SegmentAt(int index) { return State.Runs[index]; }
int DataBitCount() { return State.DataBits; }
int ChosenMask() { return State.Mask; }
int MaskPenalty(int mask) { return State.MaskPenalties[mask]; }

UINT32 ModulePixels(int size) {
  // The 2 is a light border of one module on either side: size 21 gives 150 / 23 = 6 pixels and a
  // side of 138.
  const UINT32 pixels = static_cast<UINT32>(150 / (size + 2));
  return pixels == 0 ? 1 : pixels;  // from version 33 on 150 / (size + 2) is 0
}

UINT32 ImageSide(int size) { return static_cast<UINT32>(size + 2) * ModulePixels(size); }

void Render(UINT32* pixels) {
  const int size = State.Size;
  const UINT32 m = ModulePixels(size);
  const UINT32 side = ImageSide(size);
  for (UINT32 i = 0; i < side * side; ++i) pixels[i] = kLightPixel;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (!Module(x, y)) continue;
      for (UINT32 py = 0; py < m; ++py) {
        // The + 1 skips the border: at size 21, module (0, 0) starts at pixel 6 * 138 + 6 = 834.
        UINT32* row = pixels + (static_cast<UINT32>(y + 1) * m + py) * side + static_cast<UINT32>(x + 1) * m;
        for (UINT32 px = 0; px < m; ++px) row[px] = kDarkPixel;
      }
    }
  }
}

}  // namespace qr
