#include "platform/hii/ConfigString.h"

#include "platform/common/WideText.h"
#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

namespace {

// Reads hex digits up to '&' or the end into *value (at most 16
// significant digits; leading zeros are free). *end is where it stopped.
bool ReadHexNumber(const CHAR16* text, UINT64* value, const CHAR16** end) {
  UINT64 v = 0;
  UINTN significant = 0;
  const CHAR16* p = text;
  for (; *p != 0 && *p != u'&'; ++p) {
    int d = HexValue(*p);
    if (d < 0) break;
    if (significant > 0 || d != 0) ++significant;
    if (significant > 16) break;
    v = (v << 4) | static_cast<UINT64>(d);
  }
  *end = p;
  *value = v;
  return p != text && (*p == 0 || *p == u'&');
}

// Decodes 2*count hex digits into bytes, first digits first.
bool ReadHexBytes(const CHAR16* text, UINT8* out, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = hi < 0 ? -1 : HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<UINT8>((hi << 4) | lo);
  }
  return true;
}

UINTN HexRun(const CHAR16* text) {
  UINTN n = 0;
  while (HexValue(text[n]) >= 0) ++n;
  return n;
}

struct Element {
  UINT64 Offset;
  UINT64 Width;
  const CHAR16* Value;  // first hex digit of VALUE, NULL when absent
  UINTN ValueDigits;
  const CHAR16* Start;  // 'O' of OFFSET
  const CHAR16* Next;   // after the element: '&' or NUL
};

// Parses one element at `p` ("OFFSET=...&WIDTH=...[&VALUE=...]").
bool ParseElement(const CHAR16* p, bool wantValue, Element* e, const CHAR16** stop) {
  e->Start = p;
  *stop = p;
  if (!WideStartsWith(p, u"OFFSET=")) return false;
  const CHAR16* end;
  if (!ReadHexNumber(p + 7, &e->Offset, &end)) {
    *stop = end;
    return false;
  }
  if (!WideStartsWith(end, u"&WIDTH=")) {
    *stop = end;
    return false;
  }
  if (!ReadHexNumber(end + 7, &e->Width, &end) || e->Width == 0) {
    *stop = end;
    return false;
  }
  e->Value = nullptr;
  e->ValueDigits = 0;
  if (wantValue) {
    if (!WideStartsWith(end, u"&VALUE=")) {
      *stop = end;
      return false;
    }
    e->Value = end + 7;
    e->ValueDigits = HexRun(e->Value);
    end = e->Value + e->ValueDigits;
    if ((*end != 0 && *end != u'&') || e->ValueDigits == 0 || e->ValueDigits > 2 * e->Width) {
      *stop = end;
      return false;
    }
  }
  e->Next = end;
  return true;
}

// The elements run to the end of the string: alternative-configuration
// ("&ALTCFG=") sections are not read by these conversions.
bool AtElementEnd(const CHAR16* p) { return *p == 0; }

}  // namespace

UINTN ConfigHeaderLength(const CHAR16* text) {
  if (!WideStartsWith(text, u"GUID=")) return 0;
  const CHAR16* p = text;
  while (*p != 0) {
    if (*p == u'&' && WideStartsWith(p + 1, u"OFFSET=")) break;
    ++p;
  }
  return static_cast<UINTN>(p - text);
}

EFI_STATUS ParseConfigHeader(const CHAR16* text, EFI_GUID* guid, CHAR16** name, EFI_DEVICE_PATH_PROTOCOL** path,
                             const CHAR16** stop) {
  if (name) *name = nullptr;
  if (path) *path = nullptr;
  *stop = text;
  if (!WideStartsWith(text, u"GUID=")) return EFI_INVALID_PARAMETER;
  const CHAR16* p = text + 5;
  UINT8 bytes[16];
  if (HexRun(p) < 32 || !ReadHexBytes(p, bytes, 16)) {
    *stop = p + HexRun(p);
    return EFI_INVALID_PARAMETER;
  }
  p += 32;
  if (guid) CopyMemory(guid, bytes, 16);
  if (!WideStartsWith(p, u"&NAME=")) {
    *stop = p;
    return EFI_INVALID_PARAMETER;
  }
  p += 6;
  UINTN digits = HexRun(p);
  if (digits % 4 != 0 || (p[digits] != u'&' && p[digits] != 0)) {
    *stop = p + digits;
    return EFI_INVALID_PARAMETER;
  }
  if (name) {
    *name = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, (digits / 4 + 1) * sizeof(CHAR16)));
    if (*name == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN i = 0; i < digits / 4; ++i) {
      UINT8 two[2];
      ReadHexBytes(p + 4 * i, two, 2);
      (*name)[i] = static_cast<CHAR16>((two[0] << 8) | two[1]);
    }
  }
  p += digits;
  if (!WideStartsWith(p, u"&PATH=")) {
    *stop = p;
    if (name) FreeLibPool(*name), *name = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  p += 6;
  digits = HexRun(p);
  if (digits % 2 != 0 || (p[digits] != u'&' && p[digits] != 0)) {
    *stop = p + digits;
    if (name) FreeLibPool(*name), *name = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  // Only a caller that uses the path gets it checked as a device path:
  // BlockToConfig and ConfigToBlock skip the header as text (drivers pass
  // placeholder headers such as "PATH=00").
  if (path) {
    auto* raw = static_cast<UINT8*>(AllocateZeroedPool(EfiBootServicesData, digits / 2 + 4));
    if (raw == nullptr) {
      if (name) FreeLibPool(*name), *name = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    ReadHexBytes(p, raw, digits / 2);
    if (!DevicePathIsValid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(raw), digits / 2)) {
      FreeLibPool(raw);
      if (name) FreeLibPool(*name), *name = nullptr;
      *stop = p;
      return EFI_INVALID_PARAMETER;
    }
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(raw);
  }
  *stop = p + digits;
  return EFI_SUCCESS;
}

void AppendConfigHeader(WideBuilder& out, const EFI_GUID& guid, const CHAR16* name,
                        const EFI_DEVICE_PATH_PROTOCOL* path) {
  out.Append(u"GUID=");
  const auto* g = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < 16; ++i) out.AppendHex(g[i], 2);
  out.Append(u"&NAME=");
  for (; name != nullptr && *name != 0; ++name) out.AppendHex(*name, 4);
  out.Append(u"&PATH=");
  if (path != nullptr) {
    UINTN size = DevicePathSize(path);
    const auto* bytes = reinterpret_cast<const UINT8*>(path);
    for (UINTN i = 0; i < size; ++i) out.AppendHex(bytes[i], 2);
  }
}

EFI_STATUS BlockToConfigString(const CHAR16* request, const UINT8* block, UINTN blockSize, CHAR16** config,
                               const CHAR16** progress) {
  if (progress == nullptr || config == nullptr) return EFI_INVALID_PARAMETER;
  *progress = request;
  if (request == nullptr || block == nullptr) return EFI_INVALID_PARAMETER;
  *config = nullptr;
  WideBuilder out;
  const CHAR16* p = request;
  UINTN header = ConfigHeaderLength(request);
  if (header > 0) {
    const CHAR16* stop;
    EFI_STATUS status = ParseConfigHeader(request, nullptr, nullptr, nullptr, &stop);
    if (EFI_ERROR(status)) {
      *progress = stop;
      return status;
    }
    out.Append(request, header);
    p = request + header;
    if (*p == u'&') ++p;
  } else if (!WideStartsWith(request, u"OFFSET=")) {
    return EFI_INVALID_PARAMETER;
  }
  bool first = true;
  while (!AtElementEnd(p)) {
    Element e;
    const CHAR16* stop;
    if (!ParseElement(p, false, &e, &stop)) {
      *progress = stop;
      return EFI_INVALID_PARAMETER;
    }
    if (e.Offset >= blockSize || e.Width > blockSize - e.Offset) {
      *progress = e.Start;
      return EFI_DEVICE_ERROR;
    }
    if (!first || header > 0) out.AppendChar(u'&');
    first = false;
    out.Append(e.Start, static_cast<UINTN>(e.Next - e.Start));
    out.Append(u"&VALUE=");
    for (UINT64 i = e.Width; i > 0; --i) out.AppendHex(block[e.Offset + i - 1], 2);
    p = e.Next;
    if (*p == u'&') {
      ++p;
      if (*p == 0) {
        *progress = p;
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  CHAR16* text = out.Take();
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  *config = text;
  *progress = p;
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToBlockString(const CHAR16* response, UINT8* block, UINTN* blockSize, const CHAR16** progress) {
  if (progress == nullptr) return EFI_INVALID_PARAMETER;
  *progress = response;
  if (response == nullptr || blockSize == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16* p = response;
  UINTN header = ConfigHeaderLength(response);
  if (header > 0) {
    const CHAR16* stop;
    EFI_STATUS status = ParseConfigHeader(response, nullptr, nullptr, nullptr, &stop);
    if (EFI_ERROR(status)) {
      *progress = stop;
      return status;
    }
    p = response + header;
    if (*p == u'&') ++p;
  } else if (!WideStartsWith(response, u"OFFSET=")) {
    return EFI_INVALID_PARAMETER;
  }
  // First pass: check every element and find the block size they need, so
  // nothing is written from a response that turns out malformed.
  UINT64 needed = 0;
  for (const CHAR16* q = p; !AtElementEnd(q);) {
    Element e;
    const CHAR16* stop;
    if (!ParseElement(q, true, &e, &stop)) {
      *progress = stop;
      return EFI_INVALID_PARAMETER;
    }
    if (e.Offset > ~0ull - e.Width) {
      *progress = e.Start;
      return EFI_INVALID_PARAMETER;
    }
    if (e.Offset + e.Width > needed) needed = e.Offset + e.Width;
    q = e.Next;
    if (*q == u'&') ++q;
  }
  if (block == nullptr) {
    *blockSize = needed;
    return EFI_INVALID_PARAMETER;
  }
  if (needed > *blockSize) {
    *blockSize = needed;
    return EFI_DEVICE_ERROR;
  }
  while (!AtElementEnd(p)) {
    Element e;
    const CHAR16* stop;
    (void)ParseElement(p, true, &e, &stop);
    // The digits are the field's bytes from its last byte down; a short
    // value is a number with leading zeros left out.
    UINTN digits = e.ValueDigits;
    for (UINT64 i = 0; i < e.Width; ++i) {
      // byte i (from the start of the field) is made of the digits at
      // positions digits-2i-2 and digits-2i-1 counting from the left.
      INTN lo = static_cast<INTN>(digits) - static_cast<INTN>(2 * i) - 1;
      INTN hi = lo - 1;
      UINT8 value = 0;
      if (lo >= 0) value = static_cast<UINT8>(HexValue(e.Value[lo]));
      if (hi >= 0) value = static_cast<UINT8>(value | (HexValue(e.Value[hi]) << 4));
      block[e.Offset + i] = value;
    }
    p = e.Next;
    if (*p == u'&') ++p;
  }
  // As the standard has it: on success, the largest index written.
  if (needed > 0) *blockSize = needed - 1;
  *progress = p;
  return EFI_SUCCESS;
}
