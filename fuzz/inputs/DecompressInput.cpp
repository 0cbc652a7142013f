// The two decoders on bytes as a compressed image: the EFI 1.1 decoder on
// an 8-byte-header image, the LZMA decoder on a 13-byte-header stream. The
// source is an exact-size copy and the output and scratch buffers are
// exactly the sizes the decoders ask for, so any read or write outside them
// is a sanitizer report.
#include <vector>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "foundation/decompress/LzmaSection.h"
#include "foundation/decompress/UefiDecompress.h"

namespace fuzzinputs {
namespace {

// Outputs larger than this are skipped: a header can ask for 4 GiB.
constexpr UINT32 kLargestOutput = 1u << 22;
constexpr UINT32 kLargestScratch = 1u << 24;

}  // namespace

bool RunUefiDecompressInput(const uint8_t* data, size_t size) {
  Bytes source(data, data + size);
  UINT32 destinationSize = 0;
  UINT32 scratchSize = 0;
  auto sourceSize = static_cast<UINT32>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
  if (UefiDecompressGetInfo(nullptr, source.data(), sourceSize, &destinationSize, &scratchSize) != EFI_SUCCESS) {
    return false;
  }
  Expect(scratchSize == kDecompressScratchSize, "GetInfo reports the fixed scratch size");
  if (destinationSize > kLargestOutput) return false;
  std::vector<uint8_t> destination(destinationSize);
  std::vector<uint64_t> scratch(kDecompressScratchSize / 8);
  EFI_STATUS status = UefiDecompress(nullptr, source.data(), sourceSize, destination.data(), destinationSize,
                                     scratch.data(), kDecompressScratchSize);
  Expect(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER, "Decompress fails only as invalid input");
  return status == EFI_SUCCESS;
}

bool RunLzmaInput(const uint8_t* data, size_t size) {
  Bytes source(data, data + size);
  UINT32 outputSize = 0;
  UINT32 scratchSize = 0;
  if (LzmaBufferInfo(source.data(), source.size(), &outputSize, &scratchSize) != EFI_SUCCESS) return false;
  if (outputSize > kLargestOutput || scratchSize > kLargestScratch) return false;
  std::vector<uint8_t> output(outputSize);
  std::vector<uint8_t> scratch(scratchSize);
  EFI_STATUS status = LzmaDecodeBuffer(source.data(), source.size(), output.data(), scratch.data());
  Expect(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER, "LZMA decoding fails only as invalid input");
  return status == EFI_SUCCESS;
}

}  // namespace fuzzinputs
