// The UEFI decompressor: the EFI 1.1 format (LZ77 with static Huffman codes
// per block, 4-bit position-code count), decoded with all state in the
// caller's 13376-byte scratch buffer. Re-entrant; allocates nothing.
#pragma once

#include "uefi/protocol/Decompress.h"

// Bytes of scratch Decompress needs; part of the protocol's contract.
inline constexpr UINT32 kDecompressScratchSize = 13376;
static_assert(kDecompressScratchSize == 0x3440);

// Compressed image header: compressed size (bytes after the header), then
// uncompressed size, both little-endian 32-bit.
inline constexpr UINT32 kCompressedHeaderSize = 8;

// The two protocol members; `This` is not used.
EFI_STATUS EFIAPI UefiDecompressGetInfo(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                                        UINT32* DestinationSize, UINT32* ScratchSize);
EFI_STATUS EFIAPI UefiDecompress(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, VOID* Destination,
                                 UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize);

// The static instance start-up installs (step 16) and section extraction
// finds with LocateProtocol.
extern EFI_DECOMPRESS_PROTOCOL DecompressProtocolInstance;

// Start-up step 16: the instance on a handle of its own.
[[nodiscard]] EFI_STATUS InstallDecompressProtocol();
