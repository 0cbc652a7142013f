// Basic algorithm: copy the list package by package; in a forms package
// walk the opcodes, tracking whether we are inside the driver's formset and
// inside the requested form. At the first opcode there equal to the start
// label, drop the opcodes up to the end label and put the new ones in
// their place. Malformed lengths end the walk of a package: the rest of it
// is copied as it stands.
#include "drivers/media-sanitize/FormRewrite.h"

#include "drivers/media-sanitize/IfrBuffer.h"
#include "drivers/media-sanitize/SanitizeSetup.h"
#include "support/MemoryOps.h"

namespace sanitize {
namespace {

UINT32 Read24(const UINT8* at) { return at[0] | (at[1] << 8) | (static_cast<UINT32>(at[2]) << 16); }
UINT16 Read16(const UINT8* at) { return static_cast<UINT16>(at[0] | (at[1] << 8)); }

// Length of the opcode at `at` with `left` bytes remaining, or 0 when it
// is malformed.
UINTN OpcodeLength(const UINT8* at, UINTN left) {
  if (left < 2) return 0;
  UINTN length = at[1] & 0x7F;
  return length >= 2 && length <= left ? length : 0;
}

struct Writer {
  UINT8* Out;
  UINTN Room;
  UINTN Used;
  bool Overflow;
  void Put(const void* bytes, UINTN length) {
    if (Overflow || length > Room - Used) {
      Overflow = true;
      return;
    }
    CopyMemory(Out + Used, bytes, length);
    Used += length;
  }
};

// Offset (from `at`) of the first opcode equal to `label` among the
// `left` bytes, or `left` when there is none.
UINTN FindOpcode(const UINT8* at, UINTN left, const UINT8* label, UINTN labelLength) {
  UINTN offset = 0;
  while (offset < left) {
    UINTN length = OpcodeLength(at + offset, left - offset);
    if (length == 0) return left;
    if (length == labelLength && CompareMemory(at + offset, label, length) == 0) return offset;
    offset += length;
  }
  return left;
}

// Rewrites one forms package (`size` bytes including its header); returns
// true when it was updated.
bool RewriteFormsPackage(const UINT8* package, UINTN size, const FormRewrite& request, UINTN startLabelLength,
                         UINTN endLabelLength, Writer* out) {
  UINTN packageStart = out->Used;
  out->Put(package, kPackageHeaderSize);
  bool inFormSet = false;
  bool inForm = false;
  bool updated = false;
  UINTN offset = kPackageHeaderSize;
  while (offset < size) {
    const UINT8* op = package + offset;
    UINTN length = OpcodeLength(op, size - offset);
    if (length == 0) break;
    if (op[0] == EFI_IFR_FORM_SET_OP && length >= 18) {
      EFI_GUID guid;
      CopyMemory(&guid, op + 2, sizeof(guid));
      inFormSet = GuidEqual(guid, kFormsetGuid);
    } else if ((op[0] == EFI_IFR_FORM_OP || op[0] == EFI_IFR_FORM_MAP_OP) && length >= 4) {
      inForm = Read16(op + 2) == request.FormId;
    }
    out->Put(op, length);
    offset += length;
    if (updated || !inFormSet || !inForm || length != startLabelLength ||
        CompareMemory(op, request.Start, length) != 0) {
      continue;
    }
    UINTN resume = offset;
    UINTN endLength = 0;
    if (request.End != nullptr) {
      UINTN found = FindOpcode(package + offset, size - offset, request.End, endLabelLength);
      if (found == size - offset) continue;  // no end label: not this one
      resume = offset + found;
      endLength = endLabelLength;
    }
    out->Put(request.Start + startLabelLength, request.StartLength - startLabelLength);
    out->Put(package + resume, endLength);
    offset = resume + endLength;
    updated = true;
  }
  out->Put(package + offset, size - offset);
  if (updated && !out->Overflow) {
    UINTN newLength = out->Used - packageStart;
    if (newLength > 0xFFFFFF) {
      out->Overflow = true;
      return false;
    }
    out->Out[packageStart] = static_cast<UINT8>(newLength);
    out->Out[packageStart + 1] = static_cast<UINT8>(newLength >> 8);
    out->Out[packageStart + 2] = static_cast<UINT8>(newLength >> 16);
  }
  return updated;
}

}  // namespace

bool RewritePackageList(const UINT8* list, UINTN listSize, const FormRewrite& request, UINT8* out, UINTN outRoom,
                        UINTN* outSize) {
  if (list == nullptr || out == nullptr || request.Start == nullptr || listSize < kPackageListHeaderSize) return false;
  UINTN startLabelLength = OpcodeLength(request.Start, request.StartLength);
  if (startLabelLength == 0) return false;
  UINTN endLabelLength = 0;
  if (request.End != nullptr) {
    endLabelLength = OpcodeLength(request.End, request.EndLength);
    if (endLabelLength == 0) return false;
  }
  UINT32 declared;
  CopyMemory(&declared, list + 16, sizeof(declared));
  UINTN size = declared < kPackageListHeaderSize || declared > listSize ? listSize : declared;

  Writer writer{out, outRoom, 0, false};
  writer.Put(list, kPackageListHeaderSize);
  bool updated = false;
  UINTN offset = kPackageListHeaderSize;
  while (offset + kPackageHeaderSize <= size) {
    const UINT8* package = list + offset;
    UINTN length = Read24(package);
    if (length < kPackageHeaderSize || length > size - offset) break;
    if (package[3] == EFI_HII_PACKAGE_FORMS && !updated) {
      updated = RewriteFormsPackage(package, length, request, startLabelLength, endLabelLength, &writer);
    } else {
      writer.Put(package, length);
    }
    offset += length;
  }
  writer.Put(list + offset, size - offset);
  if (!updated || writer.Overflow || writer.Used > 0xFFFFFFFFu) return false;
  UINT32 total = static_cast<UINT32>(writer.Used);
  CopyMemory(out + 16, &total, sizeof(total));
  *outSize = writer.Used;
  return true;
}

}  // namespace sanitize
