// LzmaInfo and LzmaDecode on sections built here: the GUID and size checks,
// properties, cut streams, the scratch liblzma needs, and round trips from
// liblzma's encoder and from `xz --format=lzma` over the corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "Corpus.h"
#include "LzmaCompress.h"
#include "foundation/decompress/LzmaSection.h"
#include "pi/FirmwareSection.h"
#include "uefi/Guids.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A GUID-defined section around `data`, in the short or large header form.
Bytes Section(const Bytes& data, const EFI_GUID& guid = LzmaSectionGuid, bool large = false) {
  size_t fields = large ? 8 : 4;
  Bytes out(fields + 20);
  uint32_t size = static_cast<uint32_t>(out.size() + data.size());
  if (large) {
    out[0] = out[1] = out[2] = 0xFF;
    std::memcpy(out.data() + 4, &size, 4);
  } else {
    out[0] = static_cast<uint8_t>(size);
    out[1] = static_cast<uint8_t>(size >> 8);
    out[2] = static_cast<uint8_t>(size >> 16);
  }
  out[3] = EFI_SECTION_GUID_DEFINED;
  std::memcpy(out.data() + fields, &guid, 16);
  uint16_t dataOffset = static_cast<uint16_t>(out.size());
  uint16_t attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  std::memcpy(out.data() + fields + 16, &dataOffset, 2);
  std::memcpy(out.data() + fields + 18, &attributes, 2);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Decoded {
  EFI_STATUS Info;
  EFI_STATUS Status;
  UINT32 ScratchSize;
  Bytes Output;
};

// Both handlers the way the foundation's extractor calls them: output and
// scratch of exactly the sizes LzmaInfo reports.
Decoded Extract(const Bytes& section) {
  Decoded result{};
  UINT32 outputSize = 0;
  UINT16 attributes = 0;
  result.Info = LzmaInfo(section.data(), &outputSize, &result.ScratchSize, &attributes);
  if (EFI_ERROR(result.Info)) return result;
  EXPECT_EQ(attributes, EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  result.Output.assign(outputSize, 0);
  std::vector<uint8_t> scratch(result.ScratchSize);
  VOID* output = result.Output.data();
  UINT32 authentication = 0xFF;
  result.Status = LzmaDecode(section.data(), &output, scratch.data(), &authentication);
  EXPECT_EQ(output, result.Output.data()) << "the output pointer stays";
  if (!EFI_ERROR(result.Status)) EXPECT_EQ(authentication, 0u);
  return result;
}

Bytes Sample(size_t size) {
  std::string text;
  while (text.size() < size) text += "LZMA sections hold most driver files of the platform's volumes. ";
  return Bytes(text.begin(), text.begin() + static_cast<long>(size));
}

TEST(LzmaSection, OtherGuidsAreRefusedByBothHandlers) {
  Bytes section = Section(compress::LzmaCompress(Sample(100).data(), 100), EFI_DECOMPRESS_PROTOCOL_GUID);
  UINT32 a = 0, b = 0;
  UINT16 attributes = 0;
  EXPECT_EQ(LzmaInfo(section.data(), &a, &b, &attributes), EFI_INVALID_PARAMETER);
  Bytes out(100);
  VOID* output = out.data();
  UINT32 authentication = 0;
  std::vector<uint8_t> scratch(1 << 20);
  EXPECT_EQ(LzmaDecode(section.data(), &output, scratch.data(), &authentication), EFI_INVALID_PARAMETER);
}

TEST(LzmaSection, ThePlainStreamWithProperties0x5DDecodesInBothHeaderForms) {
  Bytes input = Sample(3000);
  Bytes data = compress::LzmaCompress(input.data(), input.size());
  ASSERT_EQ(data[0], 0x5D);
  ASSERT_EQ(data[1] | data[2] << 8 | data[3] << 16 | data[4] << 24, 0x1000);
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large form" : "short form");
    Decoded result = Extract(Section(data, LzmaSectionGuid, large));
    ASSERT_EQ(result.Info, EFI_SUCCESS);
    EXPECT_EQ(result.Status, EFI_SUCCESS);
    EXPECT_EQ(result.Output, input);
    // liblzma's own figure for a 4 KiB dictionary: its tables and a
    // little headroom, decoded within exactly that.
    EXPECT_LT(result.ScratchSize, 0x20000u);
  }
}

// The header's dictionary is cut to the output size: a 64 MiB dictionary
// for 3000 bytes asks for no more scratch than a 4 KiB one.
TEST(LzmaSection, TheScratchFollowsTheOutputNotTheHeaderDictionary) {
  Bytes input = Sample(3000);
  Bytes data = compress::LzmaCompress(input.data(), input.size());
  UINT32 small = Extract(Section(data)).ScratchSize;
  uint32_t dictionary = 64u << 20;
  std::memcpy(data.data() + 1, &dictionary, 4);
  Decoded result = Extract(Section(data));
  ASSERT_EQ(result.Info, EFI_SUCCESS);
  EXPECT_EQ(result.Status, EFI_SUCCESS);
  EXPECT_EQ(result.Output, input);
  EXPECT_EQ(result.ScratchSize, small);
  // A larger output gets the larger dictionary it may need.
  Bytes big = Sample(300000);
  Bytes bigData = compress::LzmaCompress(big.data(), big.size());
  Decoded bigResult = Extract(Section(bigData));
  EXPECT_EQ(bigResult.Status, EFI_SUCCESS);
  EXPECT_GT(bigResult.ScratchSize, small + 290000);
}

TEST(LzmaSection, PropertiesLiblzmaCannotTakeFail) {
  Bytes input = Sample(3000);
  Bytes data = compress::LzmaCompress(input.data(), input.size());
  struct Case {
    uint8_t properties;
    const char* what;
  } cases[] = {{4 + 9 * (2 + 5 * 2), "lc 4, lp 2"}, {225, "above 224"}, {0xFF, "0xFF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data[0] = c.properties;
    Decoded result = Extract(Section(data));
    EXPECT_EQ(EFI_ERROR(result.Info) ? result.Info : result.Status, EFI_INVALID_PARAMETER);
  }
}

TEST(LzmaSection, SizesBeyond32BitsAreUnsupported) {
  Bytes data = compress::LzmaCompress(Sample(100).data(), 100);
  uint64_t huge = 0x100000000ull;
  std::memcpy(data.data() + 5, &huge, 8);
  EXPECT_EQ(Extract(Section(data)).Info, EFI_UNSUPPORTED);
}

TEST(LzmaSection, CutAndShortStreamsFail) {
  Bytes input = Sample(20000);
  Bytes data = compress::LzmaCompress(input.data(), input.size());
  for (size_t keep : {data.size() - 1, data.size() / 2, size_t{kLzmaShortestData}}) {
    SCOPED_TRACE(keep);
    Decoded result = Extract(Section(Bytes(data.begin(), data.begin() + static_cast<long>(keep))));
    EXPECT_EQ(result.Info, EFI_SUCCESS);
    EXPECT_EQ(result.Status, EFI_INVALID_PARAMETER);
  }
  // Header plus 4 bytes, and a header that does not even fit.
  EXPECT_EQ(Extract(Section(Bytes(data.begin(), data.begin() + 17))).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Extract(Section(Bytes(data.begin(), data.begin() + 12))).Info, EFI_INVALID_PARAMETER);
  // A data offset past the section end.
  Bytes section = Section(data);
  section[4 + 16] = 0xFF;
  section[4 + 17] = 0xFF;
  UINT32 a = 0, b = 0;
  UINT16 attributes = 0;
  EXPECT_EQ(LzmaInfo(section.data(), &a, &b, &attributes), EFI_INVALID_PARAMETER);
}

TEST(LzmaSection, EmptyOutputDecodes) {
  Decoded result = Extract(Section(compress::LzmaCompress(nullptr, 0)));
  ASSERT_EQ(result.Info, EFI_SUCCESS);
  EXPECT_EQ(result.Status, EFI_SUCCESS);
  EXPECT_TRUE(result.Output.empty());
}

TEST(LzmaSection, LiblzmaStreamsRoundTripTheCorpus) {
  for (const auto& file : compress::CompressionCorpus(FW_SOURCE_DIR)) {
    SCOPED_TRACE(file.name);
    Decoded result = Extract(Section(compress::LzmaCompress(file.data.data(), file.data.size(), 6)));
    ASSERT_EQ(result.Info, EFI_SUCCESS);
    ASSERT_EQ(result.Status, EFI_SUCCESS);
    ASSERT_EQ(result.Output, file.data);
  }
}

// `xz --format=lzma` writes "size unknown" and an end marker; with the real
// size put in the header, as firmware tools do, the stream decodes and the
// marker after the data is not needed.
TEST(LzmaSection, XzLzmaFilesRoundTripTheCorpus) {
  std::string dir = PrivateTempDir();
  for (const auto& file : compress::CompressionCorpus(FW_SOURCE_DIR)) {
    SCOPED_TRACE(file.name);
    std::string plain = dir + "/lzma-corpus.bin";
    {
      std::ofstream out(plain, std::ios::binary);
      out.write(reinterpret_cast<const char*>(file.data.data()), static_cast<std::streamsize>(file.data.size()));
    }
    ASSERT_EQ(std::system(("xz --format=lzma -9 -k -f -c " + plain + " >" + plain + ".lzma").c_str()), 0);
    std::ifstream in(plain + ".lzma", std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(data.size(), 13u);
    uint64_t size = file.data.size();
    std::memcpy(data.data() + 5, &size, 8);
    Decoded result = Extract(Section(data));
    ASSERT_EQ(result.Info, EFI_SUCCESS);
    ASSERT_EQ(result.Status, EFI_SUCCESS);
    ASSERT_EQ(result.Output, file.data);
    std::remove((plain + ".lzma").c_str());
    std::remove(plain.c_str());
  }
}

TEST(LzmaSection, CorruptStreamsStayInsideTheirBuffers) {
  Bytes input = Sample(8000);
  Bytes data = compress::LzmaCompress(input.data(), input.size());
  Bytes noise = compress::RandomBytes(2048, 5);
  size_t refused = 0;
  for (size_t round = 0; round < 200; ++round) {
    Bytes broken = data;
    size_t at = kLzmaHeaderSize + (noise[round % noise.size()] * 257 + round * 131) % (broken.size() - kLzmaHeaderSize);
    broken[at] ^= static_cast<uint8_t>(1 + noise[(round * 3) % noise.size()] % 255);
    Decoded result = Extract(Section(broken));
    refused += result.Status != EFI_SUCCESS;
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
