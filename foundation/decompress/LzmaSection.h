// The LZMA GUID-defined section format (LzmaSectionGuid): a 13-byte LZMA1
// header (properties, dictionary size, uncompressed size) and the range-coded
// stream, decoded by liblzma's raw LZMA1 decoder with every allocation taken
// from the extraction's scratch buffer.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 kLzmaHeaderSize = 13;
// Header plus the shortest stream the decoder can start on.
inline constexpr UINT32 kLzmaShortestData = kLzmaHeaderSize + 5;
inline constexpr UINT8 kLzmaLargestProperties = 224;  // lc 8, lp 4, pb 4

// The InfoHandler and DecodeHandler of the extraction registry.
EFI_STATUS LzmaInfo(const VOID* section, UINT32* outputSize, UINT32* scratchSize, UINT16* sectionAttributes);
EFI_STATUS LzmaDecode(const VOID* section, VOID** output, VOID* scratch, UINT32* authenticationStatus);

// The same decoding on a bare 13-byte-header stream (tests, tools and
// benchmarks): the scratch LzmaDecodeBuffer needs, and the decoding into
// `output` of exactly the header's uncompressed size.
EFI_STATUS LzmaBufferInfo(const UINT8* data, UINTN length, UINT32* outputSize, UINT32* scratchSize);
EFI_STATUS LzmaDecodeBuffer(const UINT8* data, UINTN length, UINT8* output, VOID* scratch);

// Start-up step 8: the handlers under LzmaSectionGuid.
[[nodiscard]] EFI_STATUS RegisterLzmaExtraction();
