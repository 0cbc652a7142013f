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

// x mod 3 and x div 3 for coordinates (and sums of two), so the mask
// conditions need no division per module.
struct ModuloTables {
  UINT8 Mod3[2 * kMaxSize] = {};
  UINT8 Div3[kMaxSize] = {};
};

constexpr ModuloTables MakeModuloTables() {
  ModuloTables t;
  for (int i = 0; i < 2 * kMaxSize; ++i) t.Mod3[i] = static_cast<UINT8>(i % 3);
  for (int i = 0; i < kMaxSize; ++i) t.Div3[i] = static_cast<UINT8>(i / 3);
  return t;
}

inline constexpr ModuloTables kModulo = MakeModuloTables();

// The eight mask conditions; x*y mod 2 is (x & y & 1) and x*y mod 3 is
// (x mod 3)(y mod 3) mod 3.
template <int MaskNumber>
bool MaskHit(int x, int y) {
  const int xy2 = x & y & 1;
  const int xy3 = kModulo.Mod3[kModulo.Mod3[x] * kModulo.Mod3[y]];
  switch (MaskNumber) {
    case 0: return ((x + y) & 1) == 0;
    case 1: return (y & 1) == 0;
    case 2: return kModulo.Mod3[x] == 0;
    case 3: return kModulo.Mod3[x + y] == 0;
    case 4: return ((kModulo.Div3[x] + (y >> 1)) & 1) == 0;
    case 5: return xy2 + xy3 == 0;
    case 6: return ((xy2 + xy3) & 1) == 0;
    default: return ((((x + y) & 1) + xy3) & 1) == 0;
  }
}

template <int MaskNumber>
void ApplyMaskOf() {
  for (int y = 0; y < State.Size; ++y) {
    UINT8* row = State.Matrix[y];
    for (int x = 0; x < State.Size; ++x) {
      if (!(row[x] & kFunction) && MaskHit<MaskNumber>(x, y)) row[x] ^= kDark;
    }
  }
}

// XOR is its own inverse: applying a mask twice restores the data modules.
void ApplyMask(int mask) {
  switch (mask) {
    case 0: return ApplyMaskOf<0>();
    case 1: return ApplyMaskOf<1>();
    case 2: return ApplyMaskOf<2>();
    case 3: return ApplyMaskOf<3>();
    case 4: return ApplyMaskOf<4>();
    case 5: return ApplyMaskOf<5>();
    case 6: return ApplyMaskOf<6>();
    default: return ApplyMaskOf<7>();
  }
}

// N1 and N3 of one line of modules (1 dark, 0 light). N3 reads the line
// through a window of the last 11 modules with four light modules assumed
// before and after it: a finder-like 1011101 with four light modules on
// either side shows as 10111010000 or 00001011101.
int LinePenalty(const UINT8* modules, int size) {
  int penalty = 0;
  int run = 0;
  UINT8 colour = 2;
  UINT32 window = 0;
  for (int i = 0; i < size; ++i) {
    const UINT8 m = modules[i];
    if (m == colour) {
      ++run;
    } else {
      if (run >= 5) penalty += 3 + (run - 5);
      colour = m;
      run = 1;
    }
    window = ((window << 1) | m) & 0x7FF;
    // Eleven modules are in once the four assumed light ones and seven more are.
    if (i >= 6 && (window == 0x5D0 || window == 0x05D)) penalty += 40;
  }
  if (run >= 5) penalty += 3 + (run - 5);
  for (int k = 0; k < 4; ++k) {
    window = (window << 1) & 0x7FF;
    if (size + k >= 7 && (window == 0x5D0 || window == 0x05D)) penalty += 40;
  }
  return penalty;
}

// The same scoring on lines held as bit masks (bit i = module i), for
// versions 1 to 9 (up to 53 modules), where a line and its eight assumed
// light modules fit in 64 bits. Bit-parallel: every position of a line at once.
inline constexpr int kMaxBitLine = 53;

int Popcount(UINT64 v) { return __builtin_popcountll(v); }

int BitLinePenalty(UINT64 line, int size) {
  const UINT64 all = (UINT64{1} << size) - 1;
  // equal: module i equals module i + 1.
  const UINT64 equal = ~(line ^ (line >> 1)) & (all >> 1);
  const UINT64 five = equal & (equal >> 1) & (equal >> 2) & (equal >> 3);  // modules i..i+4 equal
  int penalty = Popcount(five) + 2 * Popcount(five & ~(five << 1));
  const UINT64 padded = line << 4;
  const UINT64 light = ~padded & ((UINT64{1} << (size + 8)) - 1);
  // 1011101 at j + 4 (padded) with light j..j+3 before or j+11..j+14 after.
  const UINT64 finder = (padded >> 4) & (light >> 5) & (padded >> 6) & (padded >> 7) & (padded >> 8) &
                        (light >> 9) & (padded >> 10);
  const UINT64 before = light & (light >> 1) & (light >> 2) & (light >> 3);
  const UINT64 after = (light >> 11) & (light >> 12) & (light >> 13) & (light >> 14);
  penalty += 40 * (Popcount(finder & before) + Popcount(finder & after));
  return penalty;
}

int BitPenalty() {
  const int size = State.Size;
  UINT64 rows[kMaxBitLine] = {};
  UINT64 columns[kMaxBitLine] = {};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const UINT64 dark = State.Matrix[y][x] & kDark;
      rows[y] |= dark << x;
      columns[x] |= dark << y;
    }
  }
  const UINT64 pairs = (UINT64{1} << (size - 1)) - 1;
  int penalty = 0;
  int dark = 0;
  for (int i = 0; i < size; ++i) {
    penalty += BitLinePenalty(rows[i], size) + BitLinePenalty(columns[i], size);
    dark += Popcount(rows[i]);
    if (i + 1 < size) {
      const UINT64 a = rows[i];
      const UINT64 b = rows[i + 1];
      penalty += 3 * Popcount(~(a ^ (a >> 1)) & ~(b ^ (b >> 1)) & ~(a ^ b) & pairs);
    }
  }
  const int percent = dark * 100 / (size * size);
  const int deviation = percent >= 50 ? percent - 50 : 50 - percent;
  return penalty + 10 * (deviation / 5);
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

int PenaltyByModules() {
  const int size = State.Size;
  UINT8 line[kMaxSize];
  int penalty = 0;
  int dark = 0;
  for (int y = 0; y < size; ++y) {
    const UINT8* row = State.Matrix[y];
    for (int x = 0; x < size; ++x) line[x] = row[x] & kDark;
    penalty += LinePenalty(line, size);
    for (int x = 0; x < size; ++x) dark += line[x];
    if (y + 1 == size) break;
    const UINT8* next = State.Matrix[y + 1];
    for (int x = 0; x + 1 < size; ++x) {
      const UINT8 c = row[x] & kDark;
      if ((row[x + 1] & kDark) == c && (next[x] & kDark) == c && (next[x + 1] & kDark) == c) penalty += 3;
    }
  }
  for (int x = 0; x < size; ++x) {
    for (int y = 0; y < size; ++y) line[y] = State.Matrix[y][x] & kDark;
    penalty += LinePenalty(line, size);
  }
  const int percent = dark * 100 / (size * size);
  const int deviation = percent >= 50 ? percent - 50 : 50 - percent;
  return penalty + 10 * (deviation / 5);
}

int Penalty() { return State.Size <= kMaxBitLine ? BitPenalty() : PenaltyByModules(); }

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
