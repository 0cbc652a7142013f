// Module placement: function patterns, the zig-zag codeword placement, and
// the choice among the eight masks by the standard penalty.
#include "drivers/recovery-notice/QrWork.h"

namespace qr {

Work State = {};

namespace {

void SetFunction(int x, int y, bool dark) {
  State.Matrix[y][x] = static_cast<UINT8>(kFunction | (dark ? kDark : 0));
}

void DrawFinder(int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      int x = cx + dx;
      int y = cy + dy;
      if (x < 0 || y < 0 || x >= State.Size || y >= State.Size) continue;
      int distance = dx < 0 ? -dx : dx;
      int dyAbs = dy < 0 ? -dy : dy;
      if (dyAbs > distance) distance = dyAbs;
      SetFunction(x, y, distance != 2 && distance != 4);  // separator at distance 4
    }
  }
}

void DrawAlignment(int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      int distance = dx < 0 ? -dx : dx;
      int dyAbs = dy < 0 ? -dy : dy;
      if (dyAbs > distance) distance = dyAbs;
      SetFunction(cx + dx, cy + dy, distance != 1);
    }
  }
}

void DrawFormatBits(int mask) {
  const UINT32 bits = FormatBitsM(mask);
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  const int size = State.Size;
  for (int i = 0; i <= 5; ++i) SetFunction(8, i, bit(i));
  SetFunction(8, 7, bit(6));
  SetFunction(8, 8, bit(7));
  SetFunction(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) SetFunction(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) SetFunction(size - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) SetFunction(8, size - 15 + i, bit(i));
  SetFunction(8, size - 8, true);  // the dark module
}

void DrawVersionBits(int version) {
  if (version < 7) return;
  const UINT32 bits = VersionBits(version);
  for (int i = 0; i < 18; ++i) {
    bool dark = ((bits >> i) & 1) != 0;
    int a = State.Size - 11 + i % 3;
    int b = i / 3;
    SetFunction(a, b, dark);
    SetFunction(b, a, dark);
  }
}

void DrawFunctionPatterns(int version) {
  const int size = State.Size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) State.Matrix[y][x] = 0;
  }
  for (int i = 0; i < size; ++i) {
    SetFunction(6, i, i % 2 == 0);
    SetFunction(i, 6, i % 2 == 0);
  }
  DrawFinder(3, 3);
  DrawFinder(size - 4, 3);
  DrawFinder(3, size - 4);
  const AlignmentCentres centres = AlignmentCentresOf(version);
  for (int i = 0; i < centres.Count; ++i) {
    for (int j = 0; j < centres.Count; ++j) {
      bool onFinder = (i == 0 && j == 0) || (i == 0 && j == centres.Count - 1) || (i == centres.Count - 1 && j == 0);
      if (!onFinder) DrawAlignment(centres.Position[i], centres.Position[j]);
    }
  }
  DrawFormatBits(0);  // reserves the format areas; rewritten per mask
  DrawVersionBits(version);
}

void PlaceCodewords(int version) {
  const int size = State.Size;
  const int bits = TotalCodewords(version) * 8;
  int i = 0;
  for (int right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;  // the vertical timing column
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < size; ++vert) {
      const int y = upward ? size - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        if (State.Matrix[y][x] & kFunction) continue;
        if (i < bits && ((State.Codewords[i >> 3] >> (7 - (i & 7))) & 1)) State.Matrix[y][x] = kDark;
        ++i;  // modules past the last codeword stay light
      }
    }
  }
}

bool MaskHit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// XOR is its own inverse: applying a mask twice restores the data modules.
void ApplyMask(int mask) {
  for (int y = 0; y < State.Size; ++y) {
    for (int x = 0; x < State.Size; ++x) {
      if (!(State.Matrix[y][x] & kFunction) && MaskHit(mask, x, y)) State.Matrix[y][x] ^= kDark;
    }
  }
}

bool Dark(int x, int y) { return (State.Matrix[y][x] & kDark) != 0; }

// Dark/light of the line (row when `row`, else column) at index i; outside
// the symbol counts as light.
bool LineModule(bool row, int line, int i) {
  if (i < 0 || i >= State.Size) return false;
  return row ? Dark(i, line) : Dark(line, i);
}

int LinePenalty(bool row, int line) {
  const int size = State.Size;
  int penalty = 0;
  int run = 1;
  for (int i = 1; i <= size; ++i) {
    if (i < size && LineModule(row, line, i) == LineModule(row, line, i - 1)) {
      ++run;
      continue;
    }
    if (run >= 5) penalty += 3 + (run - 5);
    run = 1;
  }
  // Finder-like 1:1:3:1:1 with four light modules on one side.
  for (int i = 0; i + 7 <= size; ++i) {
    if (!(LineModule(row, line, i) && !LineModule(row, line, i + 1) && LineModule(row, line, i + 2) &&
          LineModule(row, line, i + 3) && LineModule(row, line, i + 4) && !LineModule(row, line, i + 5) &&
          LineModule(row, line, i + 6))) {
      continue;
    }
    bool lightBefore = true;
    bool lightAfter = true;
    for (int k = 1; k <= 4; ++k) {
      lightBefore = lightBefore && !LineModule(row, line, i - k);
      lightAfter = lightAfter && !LineModule(row, line, i + 6 + k);
    }
    if (lightBefore) penalty += 40;
    if (lightAfter) penalty += 40;
  }
  return penalty;
}

void Pack() {
  for (int i = 0; i < kPackedBytes; ++i) State.Packed[i] = 0;
  for (int y = 0; y < State.Size; ++y) {
    for (int x = 0; x < State.Size; ++x) {
      const int bit = y * State.Size + x;
      State.Matrix[y][x] &= kDark;  // every cell ends as plain 1 or 0
      if (State.Matrix[y][x]) State.Packed[bit >> 3] |= static_cast<UINT8>(1 << (bit & 7));
    }
  }
}

}  // namespace

int Penalty() {
  const int size = State.Size;
  int penalty = 0;
  for (int line = 0; line < size; ++line) penalty += LinePenalty(true, line) + LinePenalty(false, line);
  int dark = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (Dark(x, y)) ++dark;
      if (x + 1 < size && y + 1 < size && Dark(x, y) == Dark(x + 1, y) && Dark(x, y) == Dark(x, y + 1) &&
          Dark(x, y) == Dark(x + 1, y + 1)) {
        penalty += 3;
      }
    }
  }
  const int percent = dark * 100 / (size * size);
  const int deviation = percent >= 50 ? percent - 50 : 50 - percent;
  return penalty + 10 * (deviation / 5);
}

void BuildMatrix(int version) {
  State.Size = 4 * version + 17;
  DrawFunctionPatterns(version);
  PlaceCodewords(version);
  int best = 0;
  int bestPenalty = 0;
  for (int mask = 0; mask < 8; ++mask) {
    ApplyMask(mask);
    DrawFormatBits(mask);
    const int penalty = Penalty();
    State.MaskPenalties[mask] = penalty;
    if (mask == 0 || penalty < bestPenalty) {  // ties keep the lower mask
      best = mask;
      bestPenalty = penalty;
    }
    ApplyMask(mask);
  }
  ApplyMask(best);
  DrawFormatBits(best);
  State.Mask = best;
  Pack();
}

void SetTestMatrix(int size, const UINT8* darkModules) {
  State.Size = size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) State.Matrix[y][x] = darkModules[y * size + x] ? kDark : 0;
  }
}

}  // namespace qr
