// The liblzma code the firmware images carry, run on the host: the decoder
// files of the fetched xz-utils tree compiled with the firmware's config.h
// (the host C library stands in for the header shims), behind the
// foundation's LZMA framing and scratch allocator. The streams come from the
// `xz` program, so no other liblzma is in this program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/TempDir.h"
#include "Corpus.h"
#include "foundation/decompress/LzmaSection.h"

namespace {

using Bytes = std::vector<uint8_t>;

// `xz --format=lzma -9` of the bytes, with the real size put in the header.
Bytes XzLzma(const Bytes& data) {
  static const std::string dir = PrivateTempDir();
  std::string plain = dir + "firmware-liblzma.bin";
  {
    std::ofstream out(plain, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  EXPECT_EQ(std::system(("xz --format=lzma -9 -k -f -c " + plain + " >" + plain + ".lzma").c_str()), 0);
  std::ifstream in(plain + ".lzma", std::ios::binary);
  Bytes packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(plain.c_str());
  std::remove((plain + ".lzma").c_str());
  if (packed.size() >= 13) {
    uint64_t size = data.size();
    std::memcpy(packed.data() + 5, &size, 8);
  }
  return packed;
}

EFI_STATUS Decode(const Bytes& packed, Bytes* out) {
  UINT32 outputSize = 0, scratchSize = 0;
  EFI_STATUS status = LzmaBufferInfo(packed.data(), packed.size(), &outputSize, &scratchSize);
  if (EFI_ERROR(status)) return status;
  out->assign(outputSize, 0);
  Bytes scratch(scratchSize);
  return LzmaDecodeBuffer(packed.data(), packed.size(), out->data(), scratch.data());
}

TEST(FirmwareLiblzma, XzStreamsRoundTripTheCorpus) {
  for (const auto& file : compress::CompressionCorpus(FW_SOURCE_DIR)) {
    SCOPED_TRACE(file.name);
    Bytes out;
    ASSERT_EQ(Decode(XzLzma(file.data), &out), EFI_SUCCESS);
    ASSERT_EQ(out, file.data);
  }
}

TEST(FirmwareLiblzma, BadStreamsFailAsInTheHostLibrary) {
  Bytes text(20000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("firmware liblzma "[i % 17]);
  Bytes packed = XzLzma(text);
  Bytes out;
  Bytes cut(packed.begin(), packed.end() - 8);
  EXPECT_EQ(Decode(cut, &out), EFI_INVALID_PARAMETER);
  Bytes wide = packed;
  wide[0] = 4 + 9 * (2 + 5 * 2);  // lc 4, lp 2
  EXPECT_EQ(Decode(wide, &out), EFI_INVALID_PARAMETER);
  Bytes shortData(packed.begin(), packed.begin() + 17);
  EXPECT_EQ(Decode(shortData, &out), EFI_INVALID_PARAMETER);
}

}  // namespace
