// The encoder's static working storage, shared by its stages (segments,
// codewords, matrix). Sized for version 40; nothing here is allocated.
#pragma once

#include "drivers/recovery-notice/QrEncoder.h"

namespace qr {

// A text longer than this cannot fit: even numeric mode needs 10 bits per
// three digits, more than the data bit buffer holds.
inline constexpr int kMaxRuns = kMaxDataBits * 3 / 10 + 1;

struct Work {
  // Segment list of the group being tried (runs of one class).
  Segment Runs[kMaxRuns];
  int RunCount;
  // Data bit buffer, most significant bit first.
  UINT8 Data[kMaxDataBytes];
  int BitCount;
  int DataBits;  // before terminator and padding
  // Interleaved data and error-correction codewords.
  UINT8 Codewords[kMaxCodewords];
  // Module matrix: bit 0 dark, bit 1 function module.
  UINT8 Matrix[kMaxSize][kMaxSize];
  int Size;  // -1 after a failure
  int Mask;
  int MaskPenalties[8];
  // Final modules, one bit each, row by row.
  UINT8 Packed[kPackedBytes];
};

inline constexpr UINT8 kDark = 1;
inline constexpr UINT8 kFunction = 2;

extern Work State;

// Stage 1: segmentation and bit stream for a version group (0 to 2). Returns
// false when the group's segmentation does not fit.
bool BuildDataBits(const CHAR8* text, int length, int group);
// Stage 2: terminator, padding, blocks and interleaving for a version.
void BuildCodewords(int version);
// Stage 3: function patterns, codeword placement and mask choice.
void BuildMatrix(int version);

}  // namespace qr
