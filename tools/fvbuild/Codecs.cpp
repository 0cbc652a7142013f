// The codecs fvbuild knows: the EFI 1.1 compressor of tools/compress with
// the foundation's own decoder for dump, and LZMA through liblzma.
#include "Codecs.h"

#include <stdexcept>
#include <vector>

#include "LzmaCompress.h"
#include "UefiCompress.h"
#include "foundation/decompress/LzmaSection.h"
#include "foundation/decompress/UefiDecompress.h"

namespace fvbuild {

namespace {

// A header's size claim is read before any data is decoded, so a damaged
// volume could make dump allocate gigabytes for nothing. No section of a
// flash volume decodes to more than this (left to us: 256 MiB, four times
// the largest flash parts); a larger claim is named as a problem instead.
constexpr uint64_t kLargestDecodedSection = 256ull << 20;

void CheckDecodedSize(uint64_t announced) {
  if (announced > kLargestDecodedSection) {
    throw Error("the header announces " + std::to_string(announced) + " decoded bytes, more than the " +
                std::to_string(kLargestDecodedSection >> 20) + " MiB fvbuild decodes");
  }
}

Bytes EncodeStandard(const Bytes& input) {
  return compress::UefiCompress(input.data(), input.size());
}

Bytes DecodeStandard(const Bytes& encoded, uint32_t expectedLength) {
  if (encoded.size() > 0xFFFFFFFFu) throw Error("compressed data of 4 GiB or more");
  auto* source = const_cast<uint8_t*>(encoded.data());
  auto sourceSize = static_cast<UINT32>(encoded.size());
  UINT32 destinationSize = 0;
  UINT32 scratchSize = 0;
  if (UefiDecompressGetInfo(nullptr, source, sourceSize, &destinationSize, &scratchSize) != EFI_SUCCESS) {
    throw Error("the compressed-data header does not fit the section (" + std::to_string(encoded.size()) + " bytes)");
  }
  if (expectedLength != 0 && destinationSize != expectedLength) {
    throw Error("the compressed data holds " + std::to_string(destinationSize) + " bytes, the section header says " +
                std::to_string(expectedLength));
  }
  CheckDecodedSize(destinationSize);
  Bytes out(destinationSize);
  std::vector<uint64_t> scratch((scratchSize + 7) / 8);
  if (UefiDecompress(nullptr, source, sourceSize, out.data(), destinationSize, scratch.data(), scratchSize) !=
      EFI_SUCCESS) {
    throw Error("the compressed data is corrupt (bad code table or a match before the start)");
  }
  return out;
}

Bytes EncodeLzma(const Bytes& input) {
  try {
    return compress::LzmaCompress(input.data(), input.size());
  } catch (const std::runtime_error& error) {
    throw Error(error.what());
  }
}

Bytes DecodeLzma(const Bytes& encoded, uint32_t) {
  UINT32 outputSize = 0;
  UINT32 scratchSize = 0;
  EFI_STATUS status = LzmaBufferInfo(encoded.data(), encoded.size(), &outputSize, &scratchSize);
  if (status == EFI_UNSUPPORTED) throw Error("the LZMA header announces 4 GiB or more, or no size");
  if (status != EFI_SUCCESS) throw Error("the LZMA header is short or its properties are not valid");
  CheckDecodedSize(outputSize);
  Bytes out(outputSize);
  std::vector<uint64_t> scratch((scratchSize + 7) / 8);
  if (LzmaDecodeBuffer(encoded.data(), encoded.size(), out.data(), scratch.data()) != EFI_SUCCESS) {
    throw Error("the LZMA stream is corrupt or ends before its " + std::to_string(outputSize) + " bytes");
  }
  return out;
}

}  // namespace

void RegisterBuiltInCodecs(CodecRegistry& registry) {
  registry.RegisterEncoder(kStandardCompressor, EncodeStandard);
  registry.RegisterDecoder(kStandardCompressor, DecodeStandard);
  registry.RegisterEncoder(kLzmaCompressor, EncodeLzma);
  registry.RegisterDecoder(kLzmaCompressor, DecodeLzma);
}

}  // namespace fvbuild
