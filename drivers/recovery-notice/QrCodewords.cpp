// Completing the data codewords and adding Reed-Solomon error correction in
// the version's level-M block structure, interleaved as the symbol carries
// them.
#include "drivers/recovery-notice/QrWork.h"

namespace qr {

namespace {

// Remainder of data(x) * x^degree divided by the generator, into `ecc`.
void ReedSolomon(const UINT8* data, int length, const Generator& generator, UINT8* ecc) {
  const int degree = generator.Degree;
  for (int i = 0; i < degree; ++i) ecc[i] = 0;
  for (int i = 0; i < length; ++i) {
    const UINT8 factor = static_cast<UINT8>(data[i] ^ ecc[0]);
    for (int j = 0; j + 1 < degree; ++j) ecc[j] = ecc[j + 1];
    ecc[degree - 1] = 0;
    if (factor == 0) continue;
    const int logFactor = kGalois.Log[factor];
    for (int j = 0; j < degree; ++j) ecc[j] ^= kGalois.Exp[generator.LogCoefficient[j] + logFactor];
  }
}

void Terminate(int version) {
  const int capacityBits = DataCodewordsM(version) * 8;
  int terminator = capacityBits - State.BitCount;
  if (terminator > 4) terminator = 4;
  State.BitCount += terminator;  // the buffer is already zero there
  State.BitCount = (State.BitCount + 7) & ~7;
  for (int i = State.BitCount / 8, pad = 0; i < DataCodewordsM(version); ++i, pad ^= 1) {
    State.Data[i] = pad == 0 ? 0xEC : 0x11;
  }
}

}  // namespace

void BuildCodewords(int version) {
  Terminate(version);
  const int blocks = kBlocksM[version];
  const int eccLength = kEccPerBlockM[version];
  const int total = TotalCodewords(version);
  const int shortBlocks = blocks - total % blocks;
  const int shortData = total / blocks - eccLength;
  const int dataTotal = DataCodewordsM(version);
  const Generator& generator = *GeneratorOf(eccLength);

  int start = 0;
  for (int b = 0; b < blocks; ++b) {
    const int length = shortData + (b < shortBlocks ? 0 : 1);
    // Data column i of block b; the long blocks' extra codeword comes last.
    for (int i = 0; i < length; ++i) {
      const int position = i < shortData ? i * blocks + b : shortData * blocks + (b - shortBlocks);
      State.Codewords[position] = State.Data[start + i];
    }
    UINT8 ecc[30];
    ReedSolomon(State.Data + start, length, generator, ecc);
    for (int i = 0; i < eccLength; ++i) State.Codewords[dataTotal + i * blocks + b] = ecc[i];
    start += length;
  }
}

}  // namespace qr
