// QR Code model 2 tables for error-correction level M (ISO/IEC 18004):
// block structure, count-indicator lengths, Reed-Solomon arithmetic over
// GF(256) with polynomial 0x11D, and the BCH codes of the format and version
// information. Everything is constexpr so the encoder needs no start-up.
#pragma once

#include "uefi/Base.h"

namespace qr {

inline constexpr int kMinVersion = 1;
inline constexpr int kMaxVersion = 40;
inline constexpr int kMaxSize = 4 * kMaxVersion + 17;  // 177 modules

enum Mode : UINT8 { ModeNumeric = 0, ModeAlphanumeric = 1, ModeByte = 2 };

// Mode indicators, four bits each.
inline constexpr UINT32 kModeIndicator[3] = {0x1, 0x2, 0x4};

// Version groups 1-9, 10-26, 27-40.
inline constexpr int kGroupFirst[3] = {1, 10, 27};
inline constexpr int kGroupLast[3] = {9, 26, 40};
inline constexpr int kCountBits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};  // [mode][group]

// Level M: error-correction codewords per block and number of blocks.
inline constexpr UINT8 kEccPerBlockM[41] = {0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22,
                                            24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28,
                                            28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
inline constexpr UINT8 kBlocksM[41] = {0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,
                                       9,  10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25,
                                       26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

// Modules left for codewords once every function pattern is drawn.
constexpr int RawDataModules(int version) {
  int modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    int alignments = version / 7 + 2;
    modules -= (25 * alignments - 10) * alignments - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

constexpr int TotalCodewords(int version) { return RawDataModules(version) / 8; }
constexpr int DataCodewordsM(int version) {
  return TotalCodewords(version) - kEccPerBlockM[version] * kBlocksM[version];
}

static_assert(TotalCodewords(1) == 26 && TotalCodewords(40) == 3706);
static_assert(DataCodewordsM(1) == 16 && DataCodewordsM(3) == 44 && DataCodewordsM(40) == 2334);

// Working storage sizes: data bits up to the version-40 level-L capacity.
inline constexpr int kMaxDataBytes = 2956;
inline constexpr int kMaxDataBits = kMaxDataBytes * 8;  // 23648
inline constexpr int kMaxCodewords = 3706;
inline constexpr int kPackedBytes = (kMaxSize * kMaxSize + 7) / 8;  // 3917
static_assert(kPackedBytes == 3917);

// Alignment-pattern centre coordinates: 6, then evenly spaced up to size-7.
struct AlignmentCentres {
  int Count = 0;
  int Position[7] = {};
};

constexpr AlignmentCentres AlignmentCentresOf(int version) {
  AlignmentCentres centres;
  if (version == 1) return centres;
  int count = version / 7 + 2;
  int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
  centres.Count = count;
  centres.Position[0] = 6;
  for (int i = count - 1, pos = version * 4 + 10; i >= 1; --i, pos -= step) centres.Position[i] = pos;
  return centres;
}

static_assert(AlignmentCentresOf(2).Count == 2 && AlignmentCentresOf(2).Position[1] == 18);
static_assert(AlignmentCentresOf(7).Position[1] == 22 && AlignmentCentresOf(7).Position[2] == 38);
static_assert(AlignmentCentresOf(32).Position[1] == 34 && AlignmentCentresOf(32).Position[5] == 138);
static_assert(AlignmentCentresOf(40).Position[1] == 30 && AlignmentCentresOf(40).Position[6] == 170);

// GF(256) exponent and logarithm tables for the polynomial 0x11D.
struct GaloisTables {
  UINT8 Exp[512] = {};
  UINT8 Log[256] = {};
};

constexpr GaloisTables MakeGaloisTables() {
  GaloisTables t;
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    t.Exp[i] = static_cast<UINT8>(x);
    t.Log[x] = static_cast<UINT8>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (int i = 255; i < 512; ++i) t.Exp[i] = t.Exp[i - 255];
  return t;
}

inline constexpr GaloisTables kGalois = MakeGaloisTables();
static_assert(kGalois.Exp[8] == 0x1D && kGalois.Log[2] == 1);

// Generator polynomial of degree d (coefficients below the leading 1, highest
// first), product of (x - 2^i) for i in 0..d-1, kept as logarithms.
struct Generator {
  int Degree = 0;
  UINT8 LogCoefficient[30] = {};
};

constexpr Generator MakeGenerator(int degree) {
  UINT8 poly[31] = {};  // poly[0] is the leading coefficient
  poly[0] = 1;
  int length = 1;
  for (int i = 0; i < degree; ++i) {
    UINT8 root = kGalois.Exp[i];
    UINT8 next[31] = {};
    for (int j = 0; j < length; ++j) {
      next[j] ^= poly[j];
      if (poly[j] != 0) next[j + 1] ^= kGalois.Exp[kGalois.Log[poly[j]] + kGalois.Log[root]];
    }
    ++length;
    for (int j = 0; j < length; ++j) poly[j] = next[j];
  }
  Generator g;
  g.Degree = degree;
  for (int j = 0; j < degree; ++j) g.LogCoefficient[j] = kGalois.Log[poly[j + 1]];
  return g;
}

// Level M uses these block error-correction lengths only.
inline constexpr Generator kGenerators[] = {MakeGenerator(10), MakeGenerator(16), MakeGenerator(18),
                                            MakeGenerator(22), MakeGenerator(24), MakeGenerator(26),
                                            MakeGenerator(28), MakeGenerator(30)};
// Degree 10: 251, 67, 46, 61, 118, 70, 64, 94, 32, 45 as logarithms.
static_assert(kGenerators[0].LogCoefficient[0] == 251 && kGenerators[0].LogCoefficient[9] == 45);

constexpr const Generator* GeneratorOf(int degree) {
  for (const Generator& g : kGenerators) {
    if (g.Degree == degree) return &g;
  }
  return nullptr;
}

// Format information for level M (bits 00) and a mask, BCH(15,5) with
// generator 0x537 and mask 0x5412.
constexpr UINT32 FormatBitsM(int mask) {
  UINT32 data = static_cast<UINT32>(mask);  // level M = 00
  UINT32 rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}
static_assert(FormatBitsM(0) == 0x5412 && FormatBitsM(5) == 0x40CE);

// Version information, BCH(18,6) with generator 0x1F25.
constexpr UINT32 VersionBits(int version) {
  UINT32 rem = static_cast<UINT32>(version);
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  return (static_cast<UINT32>(version) << 12) | rem;
}
static_assert(VersionBits(7) == 0x07C94 && VersionBits(40) == 0x28C69);

}  // namespace qr
