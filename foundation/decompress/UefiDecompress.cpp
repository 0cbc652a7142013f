// EFI 1.1 format decoder. Layout of a block: 16-bit code count, the
// extra-set code lengths (which code the character/length lengths), the
// character/length code lengths, the position code lengths, then the codes.
#include "foundation/decompress/UefiDecompress.h"

#include "support/MemoryOps.h"

namespace {

constexpr UINT32 kBitBufferBits = 32;
constexpr UINT32 kMaxMatch = 256;
constexpr UINT32 kThreshold = 3;
constexpr UINT32 kCharCodes = 256 + kMaxMatch + 1 - kThreshold;  // 510
constexpr UINT32 kCharCountBits = 9;
constexpr UINT32 kExtraCodes = 19;  // code lengths 0..16 plus the three zero-run codes
constexpr UINT32 kExtraCountBits = 5;
constexpr UINT32 kPositionCountBits = 4;  // EFI 1.1; the 5-bit variant is not offered
constexpr UINT32 kMaxPositionCodes = 31;  // tables sized for a 5-bit count
constexpr UINT32 kMaxCodeLength = 16;
constexpr UINT32 kCharTableBits = 12;
constexpr UINT32 kSmallTableBits = 8;
constexpr UINT32 kTreeNodes = 2 * kCharCodes - 1;  // 1019
static_assert(kCharCodes == 510);

// All decoder state; lives in the caller's scratch buffer.
struct DecoderState {
  const UINT8* Source;
  UINT8* Destination;
  UINT32 SourcePosition;
  UINT32 DestinationPosition;  // bytes written
  UINT32 CompressedLeft;
  UINT32 UncompressedSize;
  UINT32 BitBuffer;
  UINT8 PendingByte;
  UINT8 PendingBits;  // unread bits of PendingByte, 0..8
  UINT16 BlockCodesLeft;
  UINT16 BadTable;
  UINT8 PositionCountBits;
  UINT16 Left[kTreeNodes];
  UINT16 Right[kTreeNodes];
  UINT8 CharLength[kCharCodes];
  UINT8 SmallLength[kMaxPositionCodes];
  UINT16 CharTable[1u << kCharTableBits];
  UINT16 SmallTable[1u << kSmallTableBits];
};
static_assert(sizeof(DecoderState) <= kDecompressScratchSize, "the decoder state must fit the protocol's scratch");

UINT32 Read32(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | static_cast<UINT32>(p[1]) << 8 | static_cast<UINT32>(p[2]) << 16 |
         static_cast<UINT32>(p[3]) << 24;
}

// Shifts n bits (0..32) out of the top of the buffer and feeds n new ones
// from the source; past the compressed data, zeros.
void FillBits(DecoderState& s, UINT32 n) {
  UINT64 buffer = static_cast<UINT64>(s.BitBuffer) << n;
  while (n > s.PendingBits) {
    n -= s.PendingBits;
    buffer |= static_cast<UINT64>(s.PendingByte) << n;
    if (s.CompressedLeft > 0) {
      --s.CompressedLeft;
      s.PendingByte = s.Source[s.SourcePosition++];
    } else {
      s.PendingByte = 0;
    }
    s.PendingBits = 8;
  }
  s.PendingBits = static_cast<UINT8>(s.PendingBits - n);
  buffer |= static_cast<UINT64>(s.PendingByte) >> s.PendingBits;
  s.BitBuffer = static_cast<UINT32>(buffer);
}

UINT32 GetBits(DecoderState& s, UINT32 n) {
  UINT32 value = n == 0 ? 0 : s.BitBuffer >> (kBitBufferBits - n);
  FillBits(s, n);
  return value;
}

// Canonical Huffman lookup table of 2^tableBits entries from code lengths;
// codes longer than the index hang their trees from the table entries in
// the shared child arrays. false for a length over 16, an incomplete or
// over-full code, or a tree that would outgrow the child arrays.
bool MakeTable(DecoderState& s, UINT32 symbolCount, const UINT8* lengths, UINT32 tableBits, UINT16* table) {
  UINT32 count[kMaxCodeLength + 1] = {};
  UINT32 start[kMaxCodeLength + 2] = {};
  UINT32 weight[kMaxCodeLength + 1] = {};
  for (UINT32 i = 0; i < symbolCount; ++i) {
    if (lengths[i] > kMaxCodeLength) return false;
    ++count[lengths[i]];
  }
  start[1] = 0;
  for (UINT32 i = 1; i <= kMaxCodeLength; ++i) start[i + 1] = start[i] + (count[i] << (kMaxCodeLength - i));
  if (start[kMaxCodeLength + 1] != (1u << kMaxCodeLength)) return false;

  UINT32 shift = kMaxCodeLength - tableBits;
  for (UINT32 i = 1; i <= tableBits; ++i) {
    start[i] >>= shift;
    weight[i] = 1u << (tableBits - i);
  }
  for (UINT32 i = tableBits + 1; i <= kMaxCodeLength; ++i) weight[i] = 1u << (kMaxCodeLength - i);

  UINT32 tableSize = 1u << tableBits;
  // Entries past the short codes are the roots of the long codes' trees.
  for (UINT32 i = start[tableBits + 1] >> shift; i < tableSize; ++i) table[i] = 0;

  UINT32 available = symbolCount;
  UINT32 mask = 1u << (15 - tableBits);
  for (UINT32 symbol = 0; symbol < symbolCount; ++symbol) {
    UINT32 length = lengths[symbol];
    if (length == 0) continue;
    UINT32 next = start[length] + weight[length];
    if (length <= tableBits) {
      if (next > tableSize) return false;
      for (UINT32 i = start[length]; i < next; ++i) table[i] = static_cast<UINT16>(symbol);
    } else {
      UINT32 code = start[length];
      UINT16* slot = &table[code >> shift];
      for (UINT32 level = length - tableBits; level != 0; --level) {
        if (*slot == 0) {
          if (available >= kTreeNodes) return false;
          s.Left[available] = s.Right[available] = 0;
          *slot = static_cast<UINT16>(available++);
        }
        if (*slot >= kTreeNodes) return false;
        slot = (code & mask) ? &s.Right[*slot] : &s.Left[*slot];
        code <<= 1;
      }
      *slot = static_cast<UINT16>(symbol);
    }
    start[length] = next;
  }
  return true;
}

// Resolves a table value of `limit` or more through the tree, taking bits
// below the table index. Leaves the bad-table flag when the walk runs out of
// buffer bits (only a corrupt tree is that deep).
UINT32 WalkTree(DecoderState& s, UINT32 value, UINT32 limit, UINT32 tableBits) {
  UINT32 mask = 1u << (kBitBufferBits - 1 - tableBits);
  while (value >= limit) {
    if (mask == 0 || value >= kTreeNodes) {
      s.BadTable = 1;
      return 0;
    }
    value = (s.BitBuffer & mask) ? s.Right[value] : s.Left[value];
    mask >>= 1;
  }
  return value;
}

// Extra-set or position code lengths: `codes` entries, count `countBits`
// wide, a 2-bit zero run after `special` entries (extra set only).
bool ReadSmallLengths(DecoderState& s, UINT32 codes, UINT32 countBits, UINT32 special) {
  UINT32 number = GetBits(s, countBits);
  if (number == 0) {
    UINT32 only = GetBits(s, countBits);
    // A single code outside the set would index past the length table.
    if (only >= codes) return false;
    for (UINT16& entry : s.SmallTable) entry = static_cast<UINT16>(only);
    for (UINT32 i = 0; i < codes; ++i) s.SmallLength[i] = 0;
    return true;
  }
  UINT32 index = 0;
  while (index < number && index < kMaxPositionCodes) {
    UINT32 length = s.BitBuffer >> (kBitBufferBits - 3);
    if (length == 7) {
      UINT32 mask = 1u << (kBitBufferBits - 1 - 3);
      while (mask & s.BitBuffer) {
        mask >>= 1;
        ++length;
      }
    }
    FillBits(s, length < 7 ? 3 : length - 3);
    s.SmallLength[index++] = static_cast<UINT8>(length);
    if (index == special) {
      UINT32 zeros = GetBits(s, 2);
      for (; zeros > 0 && index < kMaxPositionCodes; --zeros) s.SmallLength[index++] = 0;
    }
  }
  // Lengths beyond `codes` are read and not used.
  while (index < codes) s.SmallLength[index++] = 0;
  return MakeTable(s, codes, s.SmallLength, kSmallTableBits, s.SmallTable);
}

bool ReadCharLengths(DecoderState& s) {
  UINT32 number = GetBits(s, kCharCountBits);
  if (number == 0) {
    UINT32 only = GetBits(s, kCharCountBits);
    if (only >= kCharCodes) return false;
    for (UINT16& entry : s.CharTable) entry = static_cast<UINT16>(only);
    for (UINT8& length : s.CharLength) length = 0;
    return true;
  }
  UINT32 index = 0;
  while (index < number && index < kCharCodes) {
    UINT32 code = s.SmallTable[s.BitBuffer >> (kBitBufferBits - kSmallTableBits)];
    if (code >= kExtraCodes) code = WalkTree(s, code, kExtraCodes, kSmallTableBits);
    if (s.BadTable) return false;
    FillBits(s, s.SmallLength[code]);
    if (code <= 2) {
      UINT32 zeros = code == 0 ? 1 : code == 1 ? GetBits(s, 4) + 3 : GetBits(s, kCharCountBits) + 20;
      for (; zeros > 0 && index < kCharCodes; --zeros) s.CharLength[index++] = 0;
    } else {
      s.CharLength[index++] = static_cast<UINT8>(code - 2);
    }
  }
  while (index < kCharCodes) s.CharLength[index++] = 0;
  return MakeTable(s, kCharCodes, s.CharLength, kCharTableBits, s.CharTable);
}

bool ReadBlockHeader(DecoderState& s) {
  s.BlockCodesLeft = static_cast<UINT16>(GetBits(s, 16));
  return ReadSmallLengths(s, kExtraCodes, kExtraCountBits, 3) && ReadCharLengths(s) &&
         ReadSmallLengths(s, kMaxPositionCodes, s.PositionCountBits, ~0u);
}

UINT32 DecodeChar(DecoderState& s) {
  UINT32 code = s.CharTable[s.BitBuffer >> (kBitBufferBits - kCharTableBits)];
  if (code >= kCharCodes) code = WalkTree(s, code, kCharCodes, kCharTableBits);
  FillBits(s, s.CharLength[code]);
  return code;
}

UINT32 DecodePosition(DecoderState& s) {
  UINT32 code = s.SmallTable[s.BitBuffer >> (kBitBufferBits - kSmallTableBits)];
  if (code >= kMaxPositionCodes) code = WalkTree(s, code, kMaxPositionCodes, kSmallTableBits);
  FillBits(s, s.SmallLength[code]);
  if (code <= 1) return code;
  return (1u << (code - 1)) + GetBits(s, code - 1);
}

// The bytes of a match, as if copied one at a time from `from` (which lies
// before `to`, so a short distance repeats the last bytes): whole words
// when the source is at least a word behind, a fill for a distance of one.
// Writes exactly `count` bytes.
inline void CopyMatch(UINT8* to, const UINT8* from, UINT32 count) {
  UINTN behind = static_cast<UINTN>(to - from);
  if (behind >= 8) {
    for (; count >= 8; count -= 8, to += 8, from += 8) {
      UINT64 word;
      __builtin_memcpy(&word, from, 8);
      __builtin_memcpy(to, &word, 8);
    }
  } else if (behind == 1) {
    UINT64 word = 0x0101010101010101ull * *from;
    for (; count >= 8; count -= 8, to += 8) __builtin_memcpy(to, &word, 8);
    from = to - 1;
  }
  for (; count > 0; --count) *to++ = *from++;
}

void Decode(DecoderState& s) {
  while (s.DestinationPosition < s.UncompressedSize) {
    if (s.BlockCodesLeft == 0 && !ReadBlockHeader(s)) {
      s.BadTable = 1;
      return;
    }
    --s.BlockCodesLeft;
    UINT32 code = DecodeChar(s);
    if (s.BadTable) return;
    if (code < 256) {
      s.Destination[s.DestinationPosition++] = static_cast<UINT8>(code);
      continue;
    }
    UINT32 length = code - (256 - kThreshold);
    UINT32 distance = DecodePosition(s);
    if (s.BadTable) return;
    // Unsigned: a distance reaching before the output start wraps past the size.
    UINT32 from = s.DestinationPosition - distance - 1;
    if (from >= s.UncompressedSize || distance >= s.DestinationPosition) {
      s.BadTable = 1;
      return;
    }
    UINT32 room = s.UncompressedSize - s.DestinationPosition;
    CopyMatch(s.Destination + s.DestinationPosition, s.Destination + from, length < room ? length : room);
    s.DestinationPosition += length < room ? length : room;
  }
}

bool HeaderFits(const UINT8* source, UINT32 sourceSize, UINT32* compressed, UINT32* original) {
  if (sourceSize < kCompressedHeaderSize) return false;
  *compressed = Read32(source);
  *original = Read32(source + 4);
  return *compressed < 0xFFFFFFF8u && sourceSize >= *compressed + kCompressedHeaderSize;
}

}  // namespace

EFI_STATUS EFIAPI UefiDecompressGetInfo(EFI_DECOMPRESS_PROTOCOL*, VOID* Source, UINT32 SourceSize,
                                        UINT32* DestinationSize, UINT32* ScratchSize) {
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 compressed = 0;
  UINT32 original = 0;
  if (!HeaderFits(static_cast<const UINT8*>(Source), SourceSize, &compressed, &original)) return EFI_INVALID_PARAMETER;
  *DestinationSize = original;
  *ScratchSize = kDecompressScratchSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UefiDecompress(EFI_DECOMPRESS_PROTOCOL*, VOID* Source, UINT32 SourceSize, VOID* Destination,
                                 UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize) {
  if (Source == nullptr || Destination == nullptr || Scratch == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 compressed = 0;
  UINT32 original = 0;
  if (!HeaderFits(static_cast<const UINT8*>(Source), SourceSize, &compressed, &original)) return EFI_INVALID_PARAMETER;
  if (ScratchSize < kDecompressScratchSize || DestinationSize < original) return EFI_INVALID_PARAMETER;
  if (original == 0) return EFI_SUCCESS;

  ZeroMemory(Scratch, kDecompressScratchSize);
  auto& s = *static_cast<DecoderState*>(Scratch);
  s.PositionCountBits = kPositionCountBits;
  s.Source = static_cast<const UINT8*>(Source);
  s.Destination = static_cast<UINT8*>(Destination);
  s.SourcePosition = kCompressedHeaderSize;
  s.CompressedLeft = compressed;
  s.UncompressedSize = original;
  FillBits(s, kBitBufferBits);
  Decode(s);
  return s.BadTable ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
