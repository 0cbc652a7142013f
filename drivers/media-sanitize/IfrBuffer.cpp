// IfrBuffer growth and the opcode builders of the page builder.
#include "drivers/media-sanitize/IfrBuffer.h"

#include "drivers/media-sanitize/SanitizeSetup.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

namespace sanitize {
namespace {

// Builds a run of IFR opcodes in a growable pool buffer. Each builder fills a fixed-size array on
// the stack, writes its 16-bit fields low byte first through Put16, and hands the whole array to
// IfrAppend, so an opcode goes in complete or not at all. A failed allocation sets Failed, after
// which appends do nothing; a caller may therefore emit a whole page and test the flag once.
// IfrCreate comes first and IfrFree last.
void Put16(UINT8* at, UINT16 value) {
  at[0] = static_cast<UINT8>(value);
  at[1] = static_cast<UINT8>(value >> 8);
}

}  // namespace

bool IfrCreate(IfrBuffer* buffer) {
  buffer->Used = 0;
  buffer->Data = static_cast<UINT8*>(AllocateBootData(kIfrBufferInitial));
  buffer->Capacity = buffer->Data ? kIfrBufferInitial : 0;
  buffer->Failed = buffer->Data == nullptr;
  return !buffer->Failed;
}

void IfrFree(IfrBuffer* buffer) {
  FreeLibPool(buffer->Data);
  buffer->Data = nullptr;
  buffer->Capacity = buffer->Used = 0;
}

bool IfrAppend(IfrBuffer* buffer, const void* bytes, UINTN length) {
  if (buffer->Failed) return false;
  // Used never exceeds Capacity, so the subtraction cannot wrap. With 500 of 512 bytes used, a
  // 17-byte opcode exceeds the 12 left and the buffer grows to 512 + 17 + 512 = 1041.
  if (length > buffer->Capacity - buffer->Used) {
    // Grow by the append plus 512 bytes, keeping the contents.
    UINTN grown = buffer->Capacity + length + kIfrBufferInitial;
    auto* data = static_cast<UINT8*>(ResizePool(buffer->Capacity, grown, buffer->Data));
    if (data == nullptr) {
      buffer->Failed = true;
      return false;
    }
    buffer->Data = data;
    buffer->Capacity = grown;
  }
  CopyMemory(buffer->Data + buffer->Used, bytes, length);
  buffer->Used += length;
  return true;
}

// The form rewrite finds a label by comparing the whole opcode, so all 21 bytes must equal the
// label in the form: header at 0, GUID at 2, extended opcode at 18, number at 19.
void EncodeLabel(UINT8 (&out)[kLabelLength], UINT16 number) {
  out[0] = EFI_IFR_GUID_OP;
  out[1] = kLabelLength;
  CopyMemory(out + 2, &kIfrExtensionGuid, sizeof(EFI_GUID));
  out[18] = kExtendLabel;
  Put16(out + 19, number);
}

bool IfrLabel(IfrBuffer* buffer, UINT16 number) {
  UINT8 op[kLabelLength];
  EncodeLabel(op, number);
  return IfrAppend(buffer, op, sizeof(op));
}

bool IfrBlankLine(IfrBuffer* buffer) {
  UINT8 op[kSubtitleLength] = {EFI_IFR_SUBTITLE_OP, kSubtitleLength};
  Put16(op + 2, kStrBlank);
  Put16(op + 4, kStrBlank);
  op[6] = 0;
  return IfrAppend(buffer, op, sizeof(op));
}

bool IfrText(IfrBuffer* buffer, UINT16 prompt, UINT16 help, UINT16 text) {
  UINT8 op[kTextLength] = {EFI_IFR_TEXT_OP, kTextLength};
  Put16(op + 2, prompt);
  Put16(op + 4, help);
  Put16(op + 6, text);
  return IfrAppend(buffer, op, sizeof(op));
}

// Every entry leads to the same form, kDeviceForm, so only questionId tells the callback which
// device was picked.
bool IfrDeviceEntry(IfrBuffer* buffer, UINT16 prompt, UINT16 questionId) {
  UINT8 op[kRefLength] = {EFI_IFR_REF_OP, kRefLength};
  Put16(op + 2, prompt);
  Put16(op + 4, kStrDeviceHelp);
  Put16(op + 6, questionId);
  Put16(op + 8, 0);   // varstore id
  Put16(op + 10, 0);  // varstore offset
  op[12] = EFI_IFR_FLAG_CALLBACK;
  Put16(op + 13, kDeviceForm);
  return IfrAppend(buffer, op, sizeof(op));
}

bool IfrOneOfOption(IfrBuffer* buffer, UINT16 text, UINT8 flags, UINT8 value) {
  UINT8 op[kOneOfOptionLength] = {EFI_IFR_ONE_OF_OPTION_OP, kOneOfOptionLength};
  Put16(op + 2, text);
  // Flag bits other than the two default bits are dropped.
  op[4] = flags & kOptionDefaults;
  op[5] = 0;  // EFI_IFR_TYPE_NUM_SIZE_8
  op[6] = value;
  return IfrAppend(buffer, op, sizeof(op));
}

bool IfrEnd(IfrBuffer* buffer) {
  const UINT8 op[kEndLength] = {EFI_IFR_END_OP, kEndLength};
  return IfrAppend(buffer, op, sizeof(op));
}

bool IfrOneOf(IfrBuffer* buffer, UINT16 prompt, UINT16 help, UINT16 questionId, UINT16 varOffset) {
  // The length byte becomes 17 | 0x80 = 0x91; readers mask bit 7 off to get the length back.
  UINT8 op[kOneOfLength] = {EFI_IFR_ONE_OF_OP, static_cast<UINT8>(kOneOfLength | kScopeBit)};
  Put16(op + 2, prompt);
  Put16(op + 4, help);
  Put16(op + 6, questionId);
  Put16(op + 8, kVarstoreId);
  Put16(op + 10, varOffset);
  op[12] = EFI_IFR_FLAG_CALLBACK | EFI_IFR_FLAG_RESET_REQUIRED;
  op[13] = 0;  // one-byte value
  op[14] = op[15] = op[16] = 0;  // minimum, maximum, step
  return IfrAppend(buffer, op, sizeof(op));
}

// Emits two opcodes in one append: a 2-byte suppress-if that opens a scope, then its 6-byte
// condition. What follows is hidden while the question equals value, until the caller closes the
// scope with IfrEnd.
bool IfrSuppressIfEqual(IfrBuffer* buffer, UINT16 questionId, UINT16 value) {
  UINT8 op[kSuppressIfLength] = {EFI_IFR_SUPPRESS_IF_OP, static_cast<UINT8>(2 | kScopeBit), EFI_IFR_EQ_ID_VAL_OP, 6};
  Put16(op + 4, questionId);
  Put16(op + 6, value);
  return IfrAppend(buffer, op, sizeof(op));
}

bool IfrStartAction(IfrBuffer* buffer) {
  UINT8 op[kActionLength] = {EFI_IFR_ACTION_OP, kActionLength};
  Put16(op + 2, kStrStart);
  Put16(op + 4, kStrStartHelp);
  Put16(op + 6, kQuestionStart);
  Put16(op + 8, 0);
  Put16(op + 10, 0);
  op[12] = EFI_IFR_FLAG_CALLBACK | EFI_IFR_FLAG_RESET_REQUIRED;
  Put16(op + 13, 0);  // question-config string
  return IfrAppend(buffer, op, sizeof(op));
}

}  // namespace sanitize
