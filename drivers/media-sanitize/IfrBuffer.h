// IfrBuffer: a growable buffer of IFR opcodes, and the builders of the
// opcodes the page builder emits. Every opcode starts with its opcode byte
// and a length byte whose bit 7 is the scope bit.
#pragma once

#include "uefi/hii/Ifr.h"

namespace sanitize {

struct IfrBuffer {
  UINT8* Data;
  UINTN Capacity;
  UINTN Used;
  bool Failed;  // an append could not grow the buffer; the contents are incomplete
};

// Lengths of the opcodes as emitted. The label opcode is the extended GUID
// opcode with a 16-bit number: 2 + 16 + 1 + 2 bytes.
inline constexpr UINT8 kLabelLength = 21;
inline constexpr UINT8 kSubtitleLength = 7;
inline constexpr UINT8 kTextLength = 8;
inline constexpr UINT8 kRefLength = 15;
inline constexpr UINT8 kOneOfOptionLength = 7;
inline constexpr UINT8 kOneOfLength = 17;
inline constexpr UINT8 kActionLength = 15;
inline constexpr UINT8 kSuppressIfLength = 8;  // suppress-if with its one equality
inline constexpr UINT8 kEndLength = 2;
inline constexpr UINT8 kScopeBit = 0x80;

// Extended opcodes of the GUID opcode with kIfrExtensionGuid.
inline constexpr UINT8 kExtendLabel = 0;
inline constexpr UINT8 kExtendClass = 3;
inline constexpr UINT8 kExtendSubclass = 4;

inline constexpr UINT8 kOptionDefaults = EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG;

inline constexpr UINTN kIfrBufferInitial = 512;

// NULL-safe: a failed create leaves Data NULL and Failed set.
[[nodiscard]] bool IfrCreate(IfrBuffer* buffer);
void IfrFree(IfrBuffer* buffer);
// Appends raw bytes; on growth failure the buffer is marked Failed.
bool IfrAppend(IfrBuffer* buffer, const void* bytes, UINTN length);

bool IfrLabel(IfrBuffer* buffer, UINT16 number);
bool IfrBlankLine(IfrBuffer* buffer);
bool IfrText(IfrBuffer* buffer, UINT16 prompt, UINT16 help, UINT16 text);
bool IfrDeviceEntry(IfrBuffer* buffer, UINT16 prompt, UINT16 questionId);
bool IfrOneOfOption(IfrBuffer* buffer, UINT16 text, UINT8 flags, UINT8 value);
bool IfrEnd(IfrBuffer* buffer);
// The one-of question header (scope opened); the caller appends options
// and closes it with IfrEnd.
bool IfrOneOf(IfrBuffer* buffer, UINT16 prompt, UINT16 help, UINT16 questionId, UINT16 varOffset);
bool IfrSuppressIfEqual(IfrBuffer* buffer, UINT16 questionId, UINT16 value);
bool IfrStartAction(IfrBuffer* buffer);

// The label opcode as emitted, for byte-for-byte matching.
void EncodeLabel(UINT8 (&out)[kLabelLength], UINT16 number);

}  // namespace sanitize
