// HII, browser and variable doubles (see HiiDoubles.h).
#include "HiiDoubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/memory/Memory.h"
#include "uefi/Guids.h"
#include "uefi/hii/HiiPackage.h"

// Stands in for the HII database, string, configuration routing and form browser protocols, and
// for the variable and time services, with all data held in memory. The service functions are free
// functions, so they find their object through the Active pointers; Install must set these before
// the first call. A new package list is copied and its string packages parsed into a table per
// language, which the string services then read and change. Routing and browser calls share one
// text format, read by ParseConfigElements and written with the help of ValueHex.
HiiDoubles* HiiDoubles::Active = nullptr;
VariableStore* VariableStore::Active = nullptr;

// Widens byte by byte, so it is right for ASCII only.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Gives an empty string for a null pointer, and keeps only the low byte of each character.
std::string Narrow(const CHAR16* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// Allocated from pool because the receiver of a configuration string frees it with FreePool. The
// size includes the terminator: "ab" takes 6 bytes.
CHAR16* PoolString(const std::u16string& text) {
  VOID* buffer = nullptr;
  EXPECT_EQ(AllocatePool(EfiBootServicesData, (text.size() + 1) * 2, &buffer), EFI_SUCCESS);
  memcpy(buffer, text.c_str(), (text.size() + 1) * 2);
  return static_cast<CHAR16*>(buffer);
}

namespace {

HiiDoubles& H() { return *HiiDoubles::Active; }

void ParseStringPackage(const UINT8* package, UINT32 length, HiiDoubles::PackageList* list) {
  UINT32 infoOffset;
  // The string blocks begin at the offset stored at byte 8. The language name is at 46 = 4 + 4 + 4
  // + 32 + 2, after the fixed header fields.
  memcpy(&infoOffset, package + 8, 4);
  std::string language(reinterpret_cast<const char*>(package + 46));
  list->Languages.push_back(language);
  auto& texts = list->Texts[language];
  // Blocks carry no id of their own: ids count up from 1 in block order, so skip blocks must be
  // followed exactly or all later strings shift.
  UINT16 id = 1;
  for (UINT32 at = infoOffset; at < length;) {
    UINT8 type = package[at];
    if (type == 0x00) break;
    if (type == 0x14) {
      std::u16string text;
      at += 1;
      // Stops on the terminator without stepping over it, hence the extra 2 bytes after the loop.
      for (;; at += 2) {
        CHAR16 c = static_cast<CHAR16>(package[at] | package[at + 1] << 8);
        if (c == 0) break;
        text += c;
      }
      at += 2;
      texts[id++] = text;
    } else if (type == 0x21) {
      // A skip block leaves ids unused: at id 5 a count of 3 makes the next string 8. The branch
      // below does the same with a two-byte count.
      id = static_cast<UINT16>(id + package[at + 1]);
      at += 2;
    } else if (type == 0x22) {
      id = static_cast<UINT16>(id + (package[at + 1] | package[at + 2] << 8));
      at += 3;
    } else {
      // The size of an unknown block is not known, so parsing cannot go on past it; the test fails
      // here instead of reading wrong strings.
      ADD_FAILURE() << "string block type " << int(type) << " not handled by the double";
      break;
    }
  }
}

void ParseStrings(HiiDoubles::PackageList* list) {
  const UINT8* data = list->Data.data();
  for (size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= list->Data.size();) {
    UINT32 length = HiiPackageLength(data + at);
    // A length below the header size would keep the walk from moving on.
    if (length < 4) break;
    if (HiiPackageType(data + at) == EFI_HII_PACKAGE_STRINGS) ParseStringPackage(data + at, length, list);
    at += length;
  }
}

// The size comes from the list's own header, and the copy lets the caller release its buffer.
Bytes CopyList(const EFI_HII_PACKAGE_LIST_HEADER* header) {
  auto* bytes = reinterpret_cast<const UINT8*>(header);
  return Bytes(bytes, bytes + header->PackageLength);
}

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* list,
                                 EFI_HANDLE driver, EFI_HII_HANDLE* handle) {
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // The handle is just the map key cast to a pointer type; it is looked up and never dereferenced.
  UINTN key = H().NextHandle++;
  auto& entry = H().Lists[key];
  entry.Data = CopyList(list);
  entry.DriverHandle = driver;
  ParseStrings(&entry);
  *handle = reinterpret_cast<EFI_HII_HANDLE>(key);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER* list) {
  auto* entry = H().Find(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // Only the forms change here; the strings the driver added stay.
  entry->Data = CopyList(list);
  ++H().UpdateCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*, UINTN* length,
                                   EFI_HII_HANDLE* handles) {
  // Follows the usual two-call pattern: too small a buffer gets the needed size in bytes, and the
  // caller asks again. Type and GUID filters are ignored, so every list is returned.
  UINTN needed = H().Lists.size() * sizeof(EFI_HII_HANDLE);
  if (*length < needed) {
    *length = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN i = 0;
  for (auto& [key, list] : H().Lists) handles[i++] = reinterpret_cast<EFI_HII_HANDLE>(key);
  *length = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle, UINTN* size,
                                     EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  auto* entry = H().Find(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // On a short buffer nothing is copied; only the needed size is reported.
  if (*size < entry->Data.size()) {
    *size = entry->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, entry->Data.data(), entry->Data.size());
  *size = entry->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle, EFI_HANDLE* driver) {
  auto* entry = H().Find(handle);
  // An unknown handle is an invalid parameter here, whereas the other lookups report not found.
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  *driver = entry->DriverHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, EFI_STRING_ID* id,
                            const CHAR8* language, const CHAR16*, const CHAR16* text, const EFI_FONT_INFO*) {
  auto* entry = H().Find(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  auto found = entry->Texts.find(language);
  // A string can be added only in a language that some string package brought in.
  if (found == entry->Texts.end()) return EFI_INVALID_LANGUAGE;
  UINT16 next = 1;
  for (auto& [lang, texts] : entry->Texts) {
    // The last key of the ordered map is the highest id. The new id lies above those of all
    // languages: with 71 in one and 69 in another it is 72.
    if (!texts.empty() && texts.rbegin()->first >= next) next = static_cast<UINT16>(texts.rbegin()->first + 1);
  }
  *id = next;
  // A new id exists in every language; the others get it empty.
  for (auto& [lang, texts] : entry->Texts) texts[next] = u"";
  // Must follow the loop above, which has just set this language's entry to empty too.
  found->second[next] = text;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE handle,
                            EFI_STRING_ID id, EFI_STRING text, UINTN* size, EFI_FONT_INFO**) {
  auto* entry = H().Find(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  auto found = entry->Texts.find(language);
  if (found == entry->Texts.end()) return EFI_INVALID_LANGUAGE;
  auto string = found->second.find(id);
  if (string == found->second.end()) return EFI_NOT_FOUND;
  // Sizes are in bytes with the terminator: "abc" needs 8.
  UINTN needed = (string->second.size() + 1) * 2;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(text, string->second.c_str(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                            const CHAR8* language, const CHAR16* text, const EFI_FONT_INFO*) {
  auto* entry = H().Find(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  auto found = entry->Texts.find(language);
  if (found == entry->Texts.end()) return EFI_INVALID_LANGUAGE;
  // Changes existing strings only, and in the one language given; new ids come from NewString.
  if (!found->second.count(id)) return EFI_NOT_FOUND;
  found->second[id] = text;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size) {
  auto* entry = H().Find(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  std::string joined;
  // Languages are joined by semicolons in package order. Two five-letter codes make 11 characters,
  // so 12 bytes with the terminator.
  for (auto& l : entry->Languages) joined += (joined.empty() ? "" : ";") + l;
  if (*size < joined.size() + 1) {
    *size = joined.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(languages, joined.c_str(), joined.size() + 1);
  *size = joined.size() + 1;
  return EFI_SUCCESS;
}

int Hex(CHAR16 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The -1 also serves as the end-of-number test in the parsing loops.
  return -1;
}

// Position of the first element after the routing header (the first
// "OFFSET="), or npos.
size_t FirstElement(const std::u16string& text) {
  if (text.rfind(u"OFFSET=", 0) == 0) return 0;
  size_t at = text.find(u"&OFFSET=");
  // npos is passed on as it is, since adding 1 would wrap it to 0 and look like a match at the
  // start. For "PATH=0&OFFSET=0" the result is 7, just after the ampersand.
  return at == std::u16string::npos ? at : at + 1;
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING request, const UINT8* block,
                                const UINTN blockSize, EFI_STRING* config, EFI_STRING* progress) {
  std::u16string text(request);
  size_t first = FirstElement(text);
  if (first == std::u16string::npos) {
    *progress = request + text.size();
    return EFI_INVALID_PARAMETER;
  }
  std::vector<ConfigElement> elements;
  size_t errorAt = 0;
  if (!ParseConfigElements(text.substr(first), &elements, &errorAt)) {
    *progress = request + first + errorAt;
    return EFI_INVALID_PARAMETER;
  }
  // The routing header is copied unchanged, and each element is then repeated with its value from
  // the block. Bytes 34 12 for "OFFSET=0&WIDTH=2" give "OFFSET=0&WIDTH=2&VALUE=1234".
  std::u16string out = text.substr(0, first);
  for (auto& e : elements) {
    if (e.Offset + e.Width > blockSize) {
      *progress = request + first;
      return EFI_DEVICE_ERROR;
    }
    // The header already ends in an ampersand, so one is added only between elements.
    if (out.size() && out.back() != u'&') out += u'&';
    out += e.Request + u"&VALUE=" + ValueHex(block + e.Offset, e.Width);
  }
  *config = PoolString(out);
  *progress = request + text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING response, UINT8* block,
                                UINTN* blockSize, EFI_STRING* progress) {
  std::u16string text(response);
  size_t first = FirstElement(text);
  std::vector<ConfigElement> elements;
  size_t errorAt = 0;
  if (first == std::u16string::npos || !ParseConfigElements(text.substr(first), &elements, &errorAt)) {
    *progress = response + (first == std::u16string::npos ? 0 : first + errorAt);
    return EFI_INVALID_PARAMETER;
  }
  UINTN needed = 0;
  // The block must reach the end of the furthest element: offset 4 with width 2 needs 6 bytes.
  for (auto& e : elements) needed = std::max(needed, e.Offset + e.Width);
  // A null block is a way to ask for the size, which is set although the status is an error.
  if (block == nullptr) {
    *blockSize = needed;
    return EFI_INVALID_PARAMETER;
  }
  if (needed > *blockSize) {
    *blockSize = needed;
    return EFI_DEVICE_ERROR;
  }
  // Reached only after all checks, so a refused response leaves the block untouched. Elements
  // without a value leave their bytes alone. The size handed back is the index of the last byte
  // covered, 5 when 6 were needed.
  for (auto& e : elements) {
    if (e.HasValue) memcpy(block + e.Offset, e.Value.data(), e.Width);
  }
  *blockSize = needed ? needed - 1 : 0;
  *progress = response + text.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING results, BOOLEAN retrieve,
                                  const EFI_GUID*, const CHAR16* name) {
  // Answers only for the one storage name, and only while the test says the browser has data.
  if (!H().BrowserHasData || std::u16string(name) != u"SanitizeSetup") return EFI_NOT_FOUND;
  if (retrieve) {
    char head[64];
    // The whole buffer goes out as a single element at offset 0, with no routing header; 4 bytes
    // give WIDTH=4 and 8 digits.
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
  // Parsing is complete before the first copy, so malformed text changes nothing. The text must
  // start directly with OFFSET=.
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
  // Set before the size check, so a call that only asks for the size learns the attributes too.
  if (attributes) *attributes = variable->Attributes;
  // Null data gets the size back however large the given size is.
  if (*size < variable->Data.size() || data == nullptr) {
    *size = variable->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(data, variable->Data.data(), variable->Data.size());
  *size = variable->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VarSet(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data) {
  // Counts attempts, including those that the chosen SetStatus makes fail.
  ++V().SetCount;
  if (V().SetStatus != EFI_SUCCESS) return V().SetStatus;
  auto* bytes = static_cast<UINT8*>(data);
  // A write replaces the whole variable, attributes included.
  V().Variables[{VariableStore::Key(*guid), name}] = {attributes, Bytes(bytes, bytes + size)};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClockGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  *time = V().Now;
  return EFI_SUCCESS;
}

}  // namespace

bool ParseConfigElements(const std::u16string& text, std::vector<ConfigElement>* out, size_t* errorAt) {
  size_t at = 0;
  // Reads a key and its hex digits and moves the shared position past them, so "WIDTH=1f" gives
  // 31. A missing key or a key without digits is a failure.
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
    // The comma expression records where parsing stopped and returns false in one statement.
    if (!number("OFFSET=", &e.Offset) || at >= text.size() || text[at] != u'&') return *errorAt = at, false;
    ++at;
    // The upper bound also limits how much memory the value below can take.
    if (!number("WIDTH=", &e.Width) || e.Width == 0 || e.Width > 0x10000) return *errorAt = at, false;
    // Keeps the element's text without its value, so that BlockToConfig can repeat it and add a
    // fresh one.
    e.Request = text.substr(begin, at - begin);
    if (text.compare(at, 7, u"&VALUE=") == 0) {
      at += 7;
      size_t start = at;
      while (at < text.size() && Hex(text[at]) >= 0) ++at;
      std::u16string digits = text.substr(start, at - start);
      // Exactly two digits for each byte; shorter numbers are not padded.
      if (digits.size() != e.Width * 2) return *errorAt = start, false;
      e.Value.resize(e.Width);
      // The value is a number: its last digits are the first byte.
      for (UINTN i = 0; i < e.Width; ++i) {
        // For "1234" with width 2, byte 0 is read at digit 2 (0x34) and byte 1 at digit 0 (0x12).
        size_t d = digits.size() - 2 * (i + 1);
        e.Value[i] = static_cast<UINT8>(Hex(digits[d]) * 16 + Hex(digits[d + 1]));
      }
      e.HasValue = true;
    }
    // After a later error the output still holds the elements read so far; the callers here drop
    // them.
    out->push_back(e);
    if (at < text.size()) {
      if (text[at] != u'&') return *errorAt = at, false;
      // A closing ampersand with nothing after it is accepted, because the loop then ends
      // normally.
      ++at;
    }
  }
  return true;
}

std::u16string ValueHex(const UINT8* bytes, UINTN width) {
  std::u16string out;
  static const char16_t digits[] = u"0123456789abcdef";
  // Goes from the last byte to the first, the reverse of the reading above: bytes 34 12 become
  // "1234".
  for (UINTN i = width; i > 0; --i) {
    out += digits[bytes[i - 1] >> 4];
    out += digits[bytes[i - 1] & 0xF];
  }
  return out;
}

HiiDoubles::HiiDoubles() {
  // The tables are filled by position, so the entries must keep the order of the protocol
  // structures. Null slots are services without a double and must not be called.
  Database = {NewPackageList, nullptr, UpdatePackageList, ListPackageLists, ExportPackageLists, nullptr, nullptr,
              nullptr, nullptr, nullptr, GetPackageListHandle};
  Strings = {NewString, GetString, SetString, GetLanguages, nullptr};
  Routing = {nullptr, nullptr, nullptr, BlockToConfig, ConfigToBlock, nullptr};
  Browser = {nullptr, BrowserCallback};
}

void HiiDoubles::Install(EFI_BOOT_SERVICES* bs) {
  Active = this;
  EFI_HANDLE handle = nullptr;
  // The null handle asks for a new one that carries all four protocols. The firmware keeps the
  // addresses of these members, so the object must outlive their use.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &EFI_HII_DATABASE_PROTOCOL_GUID, &Database,
                                                  &EFI_HII_STRING_PROTOCOL_GUID, &Strings,
                                                  &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &Routing,
                                                  &EFI_FORM_BROWSER2_PROTOCOL_GUID, &Browser, nullptr),
            EFI_SUCCESS);
}

HiiDoubles::PackageList* HiiDoubles::Find(EFI_HII_HANDLE handle) {
  auto found = Lists.find(reinterpret_cast<UINTN>(handle));
  return found == Lists.end() ? nullptr : &found->second;
}

// The length is given explicitly because a GUID may contain zero bytes, which would cut a C string
// short.
std::string VariableStore::Key(const EFI_GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), 16); }

VariableStore::Variable* VariableStore::Get(const EFI_GUID& guid, const std::u16string& name) {
  auto found = Variables.find({Key(guid), name});
  return found == Variables.end() ? nullptr : &found->second;
}

void VariableStore::Install(EFI_RUNTIME_SERVICES* rt) {
  Active = this;
  // Only these three entries of the runtime table are replaced; the others stay as they were.
  rt->GetVariable = VarGet;
  rt->SetVariable = VarSet;
  rt->GetTime = ClockGetTime;
}
