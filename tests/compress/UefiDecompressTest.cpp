// The EFI 1.1 decoder on its own: the size and scratch checks, hand-made
// streams for the single-code and bad-reference cases, corrupt input, and
// round trips through our compressor over the shared corpus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Corpus.h"
#include "UefiCompress.h"
#include "foundation/decompress/UefiDecompress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// MSB-first bits after an 8-byte header, for streams built by hand.
class StreamBuilder {
 public:
  StreamBuilder& Bits(uint32_t value, unsigned count) {
    for (unsigned i = count; i > 0; --i) bits_.push_back((value >> (i - 1)) & 1);
    return *this;
  }
  Bytes Finish(uint32_t uncompressedSize) const {
    Bytes out(8, 0);
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8; ++k) byte = static_cast<uint8_t>(byte << 1 | (i + k < bits_.size() ? bits_[i + k] : 0));
      out.push_back(byte);
    }
    uint32_t compressed = static_cast<uint32_t>(out.size() - 8);
    std::memcpy(out.data(), &compressed, 4);
    std::memcpy(out.data() + 4, &uncompressedSize, 4);
    return out;
  }

 private:
  std::vector<int> bits_;
};

// A block whose only character/length code is `charCode` and whose only
// position code is `positionCode`: every code takes no bits.
Bytes SingleCodeBlock(uint32_t codes, uint32_t charCode, uint32_t positionCode, uint32_t uncompressedSize) {
  return StreamBuilder()
      .Bits(codes, 16)
      .Bits(0, 5).Bits(0, 5)          // extra set: one code
      .Bits(0, 9).Bits(charCode, 9)   // character/length: one code
      .Bits(0, 4).Bits(positionCode, 4)
      .Finish(uncompressedSize);
}

struct Result {
  EFI_STATUS Status;
  Bytes Output;
};

// Decodes into a buffer of exactly the announced size followed by guard
// bytes, and checks the guard.
Result Decode(const Bytes& source, uint32_t scratchSize = kDecompressScratchSize) {
  UINT32 destinationSize = 0;
  UINT32 scratchNeeded = 0;
  auto* input = const_cast<uint8_t*>(source.data());
  EFI_STATUS status =
      UefiDecompressGetInfo(nullptr, input, static_cast<UINT32>(source.size()), &destinationSize, &scratchNeeded);
  if (EFI_ERROR(status)) return {status, {}};
  EXPECT_EQ(scratchNeeded, kDecompressScratchSize);
  constexpr size_t kGuard = 64;
  Bytes destination(destinationSize + kGuard, 0xEE);
  std::vector<uint64_t> scratch(scratchSize / 8 + 1);
  status = UefiDecompress(nullptr, input, static_cast<UINT32>(source.size()), destination.data(), destinationSize,
                          scratch.data(), scratchSize);
  for (size_t i = destinationSize; i < destination.size(); ++i) {
    EXPECT_EQ(destination[i], 0xEE) << "write past the destination at " << i;
  }
  destination.resize(destinationSize);
  return {status, destination};
}

TEST(UefiDecompress, GetInfoReportsTheHeaderSizeAndTheFixedScratch) {
  Bytes header = StreamBuilder().Finish(100);
  UINT32 destination = 0, scratch = 0;
  EXPECT_EQ(UefiDecompressGetInfo(nullptr, header.data(), 8, &destination, &scratch), EFI_SUCCESS);
  EXPECT_EQ(destination, 100u);
  EXPECT_EQ(scratch, 13376u);
}

TEST(UefiDecompress, HeaderChecksRefuseWhatDoesNotFit) {
  struct Case {
    const char* what;
    uint32_t compressedSize;
    uint32_t sourceSize;
  } cases[] = {
      {"source below the header", 0, 7},
      {"compressed size 0xFFFFFFF8", 0xFFFFFFF8u, 64},
      {"compressed size past the source", 57, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes source(64, 0);
    std::memcpy(source.data(), &c.compressedSize, 4);
    UINT32 destination = 0, scratchSize = 0;
    EXPECT_EQ(UefiDecompressGetInfo(nullptr, source.data(), c.sourceSize, &destination, &scratchSize),
              EFI_INVALID_PARAMETER);
    std::vector<uint64_t> scratch(kDecompressScratchSize / 8);
    Bytes out(16);
    EXPECT_EQ(UefiDecompress(nullptr, source.data(), c.sourceSize, out.data(), 16, scratch.data(),
                             kDecompressScratchSize),
              EFI_INVALID_PARAMETER);
  }
  Bytes header = StreamBuilder().Finish(4);
  UINT32 value = 0;
  EXPECT_EQ(UefiDecompressGetInfo(nullptr, nullptr, 8, &value, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UefiDecompressGetInfo(nullptr, header.data(), 8, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UefiDecompressGetInfo(nullptr, header.data(), 8, &value, nullptr), EFI_INVALID_PARAMETER);
}

TEST(UefiDecompress, SmallScratchOrDestinationFailsBeforeAnyWrite) {
  Bytes source = SingleCodeBlock(10, 'A', 0, 10);
  std::vector<uint64_t> scratch(kDecompressScratchSize / 8);
  Bytes out(10, 0xEE);
  auto size = static_cast<UINT32>(source.size());
  EXPECT_EQ(UefiDecompress(nullptr, source.data(), size, out.data(), 10, scratch.data(), kDecompressScratchSize - 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(UefiDecompress(nullptr, source.data(), size, out.data(), 9, scratch.data(), kDecompressScratchSize),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(UefiDecompress(nullptr, source.data(), size, nullptr, 10, scratch.data(), kDecompressScratchSize),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(UefiDecompress(nullptr, source.data(), size, out.data(), 10, nullptr, kDecompressScratchSize),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(out, Bytes(10, 0xEE));
}

TEST(UefiDecompress, EmptyOutputSucceedsWithoutWriting) {
  Result result = Decode(StreamBuilder().Finish(0));
  EXPECT_EQ(result.Status, EFI_SUCCESS);
  EXPECT_TRUE(result.Output.empty());
}

TEST(UefiDecompress, ASingleCharacterCodeDecodesToARun) {
  Result result = Decode(SingleCodeBlock(1000, 'A', 0, 1000));
  EXPECT_EQ(result.Status, EFI_SUCCESS);
  EXPECT_EQ(result.Output, Bytes(1000, 'A'));
}

TEST(UefiDecompress, MatchesReachingBeforeTheStartAreRefused) {
  // Code 256 is a match of 3 bytes; position code 0 is distance 1 (the byte
  // before the output start), code 5 a distance of 17 or more.
  for (uint32_t position : {0u, 5u}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(Decode(SingleCodeBlock(10, 256, position, 10)).Status, EFI_INVALID_PARAMETER);
  }
}

TEST(UefiDecompress, SingleCodesOutsideTheirSetAreBadTables) {
  // A character code of 510 or 511 and an extra-set code of 19 and above
  // have no code length to look up.
  EXPECT_EQ(Decode(SingleCodeBlock(10, 510, 0, 10)).Status, EFI_INVALID_PARAMETER);
  Bytes badExtra = StreamBuilder().Bits(10, 16).Bits(0, 5).Bits(25, 5).Bits(1, 9).Finish(10);
  EXPECT_EQ(Decode(badExtra).Status, EFI_INVALID_PARAMETER);
}

TEST(UefiDecompress, IncompleteCodeLengthsAreBadTables) {
  // Extra-set lengths {1, 1, 1}: three one-bit codes overfill the code space.
  Bytes overfull = StreamBuilder().Bits(10, 16).Bits(3, 5).Bits(1, 3).Bits(1, 3).Bits(1, 3).Bits(0, 2).Finish(10);
  EXPECT_EQ(Decode(overfull).Status, EFI_INVALID_PARAMETER);
  // Extra-set lengths {2}: one two-bit code leaves the code space unfilled.
  Bytes incomplete = StreamBuilder().Bits(10, 16).Bits(1, 5).Bits(2, 3).Finish(10);
  EXPECT_EQ(Decode(incomplete).Status, EFI_INVALID_PARAMETER);
}

TEST(UefiDecompress, OurCompressorRoundTripsTheCorpus) {
  auto corpus = compress::CompressionCorpus(FW_SOURCE_DIR);
  size_t pe = 0;
  for (const auto& file : corpus) {
    SCOPED_TRACE(file.name);
    pe += file.name.rfind("pe:", 0) == 0;
    Bytes packed = compress::UefiCompress(file.data.data(), file.data.size());
    Result result = Decode(packed);
    ASSERT_EQ(result.Status, EFI_SUCCESS);
    ASSERT_EQ(result.Output, file.data);
    if (file.name == "zeros-64K") EXPECT_LT(packed.size(), 200u) << "zeros must compress";
    if (file.name.rfind("text:", 0) == 0) EXPECT_LT(packed.size(), file.data.size() * 6 / 10) << "text must compress";
  }
  if (pe == 0) std::printf("note: no firmware images under build/firmware/images; PE files not in the corpus\n");
}

TEST(UefiDecompress, TheFiveBitPositionCountFormatIsNotAccepted) {
  auto corpus = compress::CompressionCorpus(FW_SOURCE_DIR);
  for (const auto& file : corpus) {
    if (file.data.size() < 1000) continue;
    SCOPED_TRACE(file.name);
    compress::UefiCompressOptions other;
    other.positionCountBits = 5;
    Result result = Decode(compress::UefiCompress(file.data.data(), file.data.size(), other));
    EXPECT_TRUE(result.Status != EFI_SUCCESS || result.Output != file.data);
  }
}

// Corrupt streams: whatever the decoder makes of them, it stays inside the
// source and the destination (the guard and AddressSanitizer watch).
TEST(UefiDecompress, CorruptStreamsStayInsideTheirBuffers) {
  Bytes text = compress::CompressionCorpus(FW_SOURCE_DIR).front().data;
  text.resize(std::min<size_t>(text.size(), 6000));
  Bytes packed = compress::UefiCompress(text.data(), text.size());
  Bytes noise = compress::RandomBytes(4096, 11);
  size_t refused = 0;
  for (size_t round = 0; round < 300; ++round) {
    Bytes broken = packed;
    for (size_t k = 0; k < 1 + round % 4; ++k) {
      size_t at = 8 + (noise[(round * 4 + k) % noise.size()] * 131 + round * 977) % (broken.size() - 8);
      broken[at] ^= static_cast<uint8_t>(1 + noise[(round * 7 + k) % noise.size()] % 255);
    }
    Bytes exact(broken.begin(), broken.end());  // the source read stays within this allocation
    refused += Decode(exact).Status != EFI_SUCCESS;
  }
  EXPECT_GT(refused, 0u) << "some corruptions must be detected as bad tables";
}

}  // namespace
