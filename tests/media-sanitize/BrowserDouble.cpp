// HII, browser and variable doubles (see HiiDoubles.h).
#include "BrowserDouble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/memory/Memory.h"
#include "uefi/Guids.h"

// The service functions get no pointer to their double, so they reach it through these statics.
// Install sets them, and the double installed last is the one that answers.
BrowserDouble* BrowserDouble::Active = nullptr;
VariableStore* VariableStore::Active = nullptr;

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Keeps just the low byte of each character, which is enough for ASCII text. A null pointer gives
// an empty string.
std::string Narrow(const CHAR16* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// The size includes the 16-bit terminator: "ab" takes (2 + 1) * 2 = 6 bytes. Whoever ends up with
// the string releases it with FreePool.
CHAR16* PoolString(const std::u16string& text) {
  VOID* buffer = nullptr;
  EXPECT_EQ(AllocatePool(EfiBootServicesData, (text.size() + 1) * 2, &buffer), EFI_SUCCESS);
  memcpy(buffer, text.c_str(), (text.size() + 1) * 2);
  return static_cast<CHAR16*>(buffer);
}

namespace {

BrowserDouble& H() { return *BrowserDouble::Active; }

// The -1 for other characters doubles as the end-of-number test in the parser.
int Hex(CHAR16 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// With retrieve set, the whole browser copy goes out as one element; otherwise the elements in
// results are written into that copy. Sizes are in bytes and include the terminator, and a buffer
// that is too small gets the needed size back. An element without a value is refused on the way
// in.
EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING results, BOOLEAN retrieve,
                                  const EFI_GUID*, const CHAR16* name) {
  if (!H().BrowserHasData || std::u16string(name) != u"SanitizeSetup") return EFI_NOT_FOUND;
  if (retrieve) {
    char head[64];
    snprintf(head, sizeof(head), "OFFSET=0&WIDTH=%zx&VALUE=", H().BrowserData.size());
    std::u16string text = U16(head) + ValueHex(H().BrowserData.data(), H().BrowserData.size());
    UINTN needed = (text.size() + 1) * 2;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(results, text.c_str(), needed);
    return EFI_SUCCESS;
  }
  std::vector<ConfigElement> elements;
  size_t errorAt = 0;
  // The whole string is parsed before the first byte is copied, so malformed text leaves the
  // browser data as it was.
  if (!ParseConfigElements(results, &elements, &errorAt)) return EFI_INVALID_PARAMETER;
  for (auto& e : elements) {
    if (!e.HasValue || e.Offset + e.Width > H().BrowserData.size()) return EFI_INVALID_PARAMETER;
    memcpy(H().BrowserData.data() + e.Offset, e.Value.data(), e.Width);
  }
  return EFI_SUCCESS;
}

VariableStore& V() { return *VariableStore::Active; }

EFI_STATUS EFIAPI VarGet(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data) {
  auto* variable = V().Get(*guid, name);
  if (variable == nullptr) return EFI_NOT_FOUND;
  if (attributes) *attributes = variable->Attributes;
  // Passing null data, or a size of 0 for a variable that has content, is how a caller asks for
  // the size. The attributes have been filled in by then.
  if (*size < variable->Data.size() || data == nullptr) {
    *size = variable->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(data, variable->Data.data(), variable->Data.size());
  *size = variable->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VarSet(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data) {
  // Counted before the forced status is looked at, so refused writes are in SetCount as well.
  ++V().SetCount;
  if (V().SetStatus != EFI_SUCCESS) return V().SetStatus;
  auto* bytes = static_cast<UINT8*>(data);
  V().Variables[{VariableStore::Key(*guid), name}] = {attributes, Bytes(bytes, bytes + size)};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClockGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  *time = V().Now;
  return EFI_SUCCESS;
}

}  // namespace

// Elements are appended to out as they are completed, so those before an error remain there. The
// offset in errorAt is written on failure alone.
bool ParseConfigElements(const std::u16string& text, std::vector<ConfigElement>* out, size_t* errorAt) {
  size_t at = 0;
  // Moves past the key and its hexadecimal digits. If the key is missing, the position stays where
  // it was and the error points at it; a key without digits fails too.
  auto number = [&](const char* key, UINTN* value) {
    std::u16string k = U16(key);
    if (text.compare(at, k.size(), k) != 0) return false;
    at += k.size();
    size_t start = at;
    *value = 0;
    while (at < text.size() && Hex(text[at]) >= 0) *value = *value * 16 + Hex(text[at++]);
    return at > start;
  };
  while (at < text.size()) {
    ConfigElement e{};
    size_t begin = at;
    // The comma expression stores the position first and then returns false.
    if (!number("OFFSET=", &e.Offset) || at >= text.size() || text[at] != u'&') return *errorAt = at, false;
    ++at;
    if (!number("WIDTH=", &e.Width) || e.Width == 0 || e.Width > 0x10000) return *errorAt = at, false;
    e.Request = text.substr(begin, at - begin);
    if (text.compare(at, 7, u"&VALUE=") == 0) {
      at += 7;
      size_t start = at;
      while (at < text.size() && Hex(text[at]) >= 0) ++at;
      std::u16string digits = text.substr(start, at - start);
      // Leading zeros are required: a width of 2 takes exactly four digits.
      if (digits.size() != e.Width * 2) return *errorAt = start, false;
      e.Value.resize(e.Width);
      // The value is a number: its last digits are the first byte.
      for (UINTN i = 0; i < e.Width; ++i) {
        // For "0002" and a width of 2, byte 0 comes from the digits at 2 and is 2, and byte 1
        // comes from those at 0 and is 0.
        size_t d = digits.size() - 2 * (i + 1);
        e.Value[i] = static_cast<UINT8>(Hex(digits[d]) * 16 + Hex(digits[d + 1]));
      }
      e.HasValue = true;
    }
    out->push_back(e);
    // A lone & at the very end is accepted, because the loop then stops without expecting another
    // element.
    if (at < text.size()) {
      if (text[at] != u'&') return *errorAt = at, false;
      ++at;
    }
  }
  return true;
}

// The reverse of the value step in ParseConfigElements: it starts with the last byte, so the bytes
// 2, 0 become "0002".
std::u16string ValueHex(const UINT8* bytes, UINTN width) {
  std::u16string out;
  static const char16_t digits[] = u"0123456789abcdef";
  for (UINTN i = width; i > 0; --i) {
    out += digits[bytes[i - 1] >> 4];
    out += digits[bytes[i - 1] & 0xF];
  }
  return out;
}

BrowserDouble::BrowserDouble() { Browser = {nullptr, BrowserCallback}; }

void BrowserDouble::Install(EFI_BOOT_SERVICES* bs) {
  Active = this;
  // A null handle asks the boot services for a new one. The interface lives inside this object, so
  // the object must stay alive while the protocol is installed.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &EFI_FORM_BROWSER2_PROTOCOL_GUID, &Browser, nullptr),
            EFI_SUCCESS);
}

// The raw 16 bytes serve as the map key because std::string can be ordered and EFI_GUID has no
// such comparison. The explicit length keeps zero bytes from ending the key early.
std::string VariableStore::Key(const EFI_GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), 16); }

// The result points into the map, so a test can edit the stored variable directly. It stays valid
// across later writes, but not once the entry is erased.
VariableStore::Variable* VariableStore::Get(const EFI_GUID& guid, const std::u16string& name) {
  auto found = Variables.find({Key(guid), name});
  return found == Variables.end() ? nullptr : &found->second;
}

void VariableStore::Install(EFI_RUNTIME_SERVICES* rt) {
  Active = this;
  rt->GetVariable = VarGet;
  rt->SetVariable = VarSet;
  rt->GetTime = ClockGetTime;
}
