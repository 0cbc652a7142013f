// LZMA sections framed for liblzma. liblzma keeps its own dictionary, so
// the scratch is not a fixed size: it is liblzma's own memory-usage figure
// for the header's properties, with the dictionary clamped to the output
// (no match can reach further back than the output is long).
#include "foundation/decompress/LzmaSection.h"

#include "pi/FirmwareSection.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

#if FW_HAVE_LIBLZMA
#include <lzma.h>
#endif

namespace {

struct LzmaHeader {
  UINT8 Properties;
  UINT32 Dictionary;
  UINT64 UncompressedSize;
};

LzmaHeader ReadHeader(const UINT8* data) {
  LzmaHeader header;
  header.Properties = data[0];
  header.Dictionary = 0;
  header.UncompressedSize = 0;
  for (int i = 3; i >= 0; --i) header.Dictionary = header.Dictionary << 8 | data[1 + i];
  for (int i = 7; i >= 0; --i) header.UncompressedSize = header.UncompressedSize << 8 | data[5 + i];
  return header;
}

// The section's data (from DataOffset to the section end) when it is an
// LZMA section whose header fits; false otherwise.
bool LzmaData(const VOID* section, const UINT8** data, UINTN* length, UINT16* attributes) {
  if (section == nullptr) return false;
  const auto* bytes = static_cast<const UINT8*>(section);
  UINT32 size = static_cast<UINT32>(bytes[0]) | static_cast<UINT32>(bytes[1]) << 8 | static_cast<UINT32>(bytes[2]) << 16;
  UINT32 fields = sizeof(EFI_COMMON_SECTION_HEADER);
  if (size == kSectionSizeExtended) {
    CopyMemory(&size, bytes + 4, sizeof(size));
    fields = sizeof(EFI_COMMON_SECTION_HEADER2);
  }
  if (size < fields + 20) return false;
  if (CompareMemory(bytes + fields, &LzmaSectionGuid, sizeof(EFI_GUID)) != 0) return false;
  UINT16 dataOffset = static_cast<UINT16>(bytes[fields + 16] | bytes[fields + 17] << 8);
  *attributes = static_cast<UINT16>(bytes[fields + 18] | bytes[fields + 19] << 8);
  if (dataOffset > size) return false;
  *data = bytes + dataOffset;
  *length = size - dataOffset;
  return true;
}

#if FW_HAVE_LIBLZMA

constexpr UINT32 kMinDictionary = 4096;
constexpr UINTN kArenaAlignment = 16;  // what liblzma expects of malloc

// All of liblzma's memory: the scratch buffer, handed out front to back;
// nothing is given back before the call ends.
struct ScratchArena {
  UINT8* Next;
  UINTN Left;
};

void* ArenaAllocate(void* opaque, size_t count, size_t size) {
  auto* arena = static_cast<ScratchArena*>(opaque);
  if (size != 0 && count > ~static_cast<size_t>(0) / size) return nullptr;
  size_t bytes = count * size;
  if (bytes > arena->Left) return nullptr;
  bytes = (bytes + kArenaAlignment - 1) & ~(kArenaAlignment - 1);
  if (bytes > arena->Left) bytes = arena->Left;
  void* block = arena->Next;
  arena->Next += bytes;
  arena->Left -= bytes;
  return block;
}

void ArenaRelease(void*, void*) {}

// The raw LZMA1 decoder's options for the header, with the uncompressed
// size known; false for properties liblzma cannot take (above 224, or
// lc + lp above 4).
bool DecoderOptions(const LzmaHeader& header, lzma_options_lzma* options) {
  if (header.Properties > kLzmaLargestProperties) return false;
  ZeroMemory(options, sizeof(*options));
  UINT32 properties = header.Properties;
  options->lc = properties % 9;
  properties /= 9;
  options->lp = properties % 5;
  options->pb = properties / 5;
  if (options->lc + options->lp > LZMA_LCLP_MAX) return false;
  UINT64 dictionary = header.Dictionary < kMinDictionary ? kMinDictionary : header.Dictionary;
  UINT64 outputPages = (header.UncompressedSize + kMinDictionary - 1) & ~static_cast<UINT64>(kMinDictionary - 1);
  if (outputPages < kMinDictionary) outputPages = kMinDictionary;
  if (dictionary > outputPages) dictionary = outputPages;
  options->dict_size = static_cast<uint32_t>(dictionary);
  // A stream may or may not end with the end-of-payload marker after the
  // announced size; decoding stops at the size either way.
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options->ext_size_low = static_cast<uint32_t>(header.UncompressedSize);
  options->ext_size_high = static_cast<uint32_t>(header.UncompressedSize >> 32);
  return true;
}

EFI_STATUS ScratchFor(const LzmaHeader& header, UINT32* scratchSize) {
  lzma_options_lzma options;
  if (!DecoderOptions(header, &options)) return EFI_INVALID_PARAMETER;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  UINT64 usage = lzma_raw_decoder_memusage(filters);
  if (usage == UINT64_MAX) return EFI_INVALID_PARAMETER;
  usage += kArenaAlignment;  // the arena's start is aligned inside the scratch
  if (usage > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
  *scratchSize = static_cast<UINT32>(usage);
  return EFI_SUCCESS;
}

EFI_STATUS Decode(const UINT8* data, UINTN length, UINT8* output, VOID* scratch) {
  if (length < kLzmaShortestData || scratch == nullptr) return EFI_INVALID_PARAMETER;
  LzmaHeader header = ReadHeader(data);
  if (header.UncompressedSize > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
  if (header.UncompressedSize != 0 && output == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 scratchSize = 0;
  EFI_STATUS status = ScratchFor(header, &scratchSize);
  if (EFI_ERROR(status)) return status;
  lzma_options_lzma options;
  (void)DecoderOptions(header, &options);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  auto start = reinterpret_cast<UINTN>(scratch);
  UINTN skip = ((start + kArenaAlignment - 1) & ~(kArenaAlignment - 1)) - start;
  ScratchArena arena = {static_cast<UINT8*>(scratch) + skip, scratchSize - skip};
  lzma_allocator allocator = {&ArenaAllocate, &ArenaRelease, &arena};
  lzma_stream stream = LZMA_STREAM_INIT;
  stream.allocator = &allocator;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return EFI_INVALID_PARAMETER;
  stream.next_in = data + kLzmaHeaderSize;
  stream.avail_in = length - kLzmaHeaderSize;
  stream.next_out = output;
  stream.avail_out = static_cast<size_t>(header.UncompressedSize);
  lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  UINT64 written = stream.total_out;
  lzma_end(&stream);
  // Full output is the end: an end marker that would follow is not needed.
  bool full = written == header.UncompressedSize;
  if (result == LZMA_STREAM_END && full) return EFI_SUCCESS;
  if ((result == LZMA_OK || result == LZMA_BUF_ERROR) && full) return EFI_SUCCESS;
  return EFI_INVALID_PARAMETER;
}

#else  // no liblzma in this build

EFI_STATUS ScratchFor(const LzmaHeader&, UINT32*) { return EFI_UNSUPPORTED; }
EFI_STATUS Decode(const UINT8*, UINTN, UINT8*, VOID*) { return EFI_UNSUPPORTED; }

#endif

}  // namespace

EFI_STATUS LzmaBufferInfo(const UINT8* data, UINTN length, UINT32* outputSize, UINT32* scratchSize) {
  if (data == nullptr || outputSize == nullptr || scratchSize == nullptr) return EFI_INVALID_PARAMETER;
  if (length < kLzmaHeaderSize) return EFI_INVALID_PARAMETER;
  LzmaHeader header = ReadHeader(data);
  if (header.UncompressedSize > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
  EFI_STATUS status = ScratchFor(header, scratchSize);
  if (EFI_ERROR(status)) return status;
  *outputSize = static_cast<UINT32>(header.UncompressedSize);
  return EFI_SUCCESS;
}

EFI_STATUS LzmaDecodeBuffer(const UINT8* data, UINTN length, UINT8* output, VOID* scratch) {
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  return Decode(data, length, output, scratch);
}

EFI_STATUS LzmaInfo(const VOID* section, UINT32* outputSize, UINT32* scratchSize, UINT16* sectionAttributes) {
  const UINT8* data = nullptr;
  UINTN length = 0;
  UINT16 attributes = 0;
  if (sectionAttributes == nullptr || !LzmaData(section, &data, &length, &attributes)) return EFI_INVALID_PARAMETER;
  *sectionAttributes = attributes;
  return LzmaBufferInfo(data, length, outputSize, scratchSize);
}

EFI_STATUS LzmaDecode(const VOID* section, VOID** output, VOID* scratch, UINT32* authenticationStatus) {
  const UINT8* data = nullptr;
  UINTN length = 0;
  UINT16 attributes = 0;
  if (output == nullptr || authenticationStatus == nullptr || !LzmaData(section, &data, &length, &attributes)) {
    return EFI_INVALID_PARAMETER;
  }
  *authenticationStatus = 0;
  return Decode(data, length, static_cast<UINT8*>(*output), scratch);
}
