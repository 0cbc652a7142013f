/*
 * Converts GUIDs between text and binary and keeps a two-way table of names for them. A table
 * object starts with the built-in names and can be given more; lookups by name accept the plain
 * text form too, and lookups by value fall back to it. Parsing reports failure through an empty
 * optional, so the caller decides how to word the error.
 */
#include "Guid.h"

#include <cstdio>
#include <cstring>

#include "token/TokenDatabase.h"
#include "uefi/Guids.h"

namespace fvbuild {

namespace {

// Returns -1 for anything but a hex digit, which lets ParseHex reject signs, spaces and prefixes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(std::string_view text, uint64_t& value) {
  value = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return false;
    // Each digit moves the earlier ones up four bits, so up to 16 digits fit; the longest GUID
    // group has 12.
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// Pairs a name with the address of the constant; the GUID itself is copied when a GuidNames is
// built.
struct KnownGuid {
  const char* name;
  const EFI_GUID* guid;
};

constexpr KnownGuid kKnownGuids[] = {
    {"EFI_FIRMWARE_FILE_SYSTEM2_GUID", &EFI_FIRMWARE_FILE_SYSTEM2_GUID},
    {"EFI_FIRMWARE_FILE_SYSTEM3_GUID", &EFI_FIRMWARE_FILE_SYSTEM3_GUID},
    {"EFI_FFS_VOLUME_TOP_FILE_GUID", &EFI_FFS_VOLUME_TOP_FILE_GUID},
    {"EFI_APRIORI_GUID", &EFI_APRIORI_GUID},
    {"LZMA_SECTION_GUID", &LzmaSectionGuid},
    {"EFI_SECURITY_ARCH_PROTOCOL_GUID", &EFI_SECURITY_ARCH_PROTOCOL_GUID},
    {"EFI_SECURITY2_ARCH_PROTOCOL_GUID", &EFI_SECURITY2_ARCH_PROTOCOL_GUID},
    {"EFI_CPU_ARCH_PROTOCOL_GUID", &EFI_CPU_ARCH_PROTOCOL_GUID},
    {"EFI_METRONOME_ARCH_PROTOCOL_GUID", &EFI_METRONOME_ARCH_PROTOCOL_GUID},
    {"EFI_TIMER_ARCH_PROTOCOL_GUID", &EFI_TIMER_ARCH_PROTOCOL_GUID},
    {"EFI_BDS_ARCH_PROTOCOL_GUID", &EFI_BDS_ARCH_PROTOCOL_GUID},
    {"EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID", &EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID},
    {"EFI_RUNTIME_ARCH_PROTOCOL_GUID", &EFI_RUNTIME_ARCH_PROTOCOL_GUID},
    {"EFI_VARIABLE_ARCH_PROTOCOL_GUID", &EFI_VARIABLE_ARCH_PROTOCOL_GUID},
    {"EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID", &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID},
    {"EFI_CAPSULE_ARCH_PROTOCOL_GUID", &EFI_CAPSULE_ARCH_PROTOCOL_GUID},
    {"EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID", &EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID},
    {"EFI_RESET_ARCH_PROTOCOL_GUID", &EFI_RESET_ARCH_PROTOCOL_GUID},
    {"EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID", &EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID},
    {"EFI_SMM_BASE2_PROTOCOL_GUID", &EFI_SMM_BASE2_PROTOCOL_GUID},
    {"EFI_DECOMPRESS_PROTOCOL_GUID", &EFI_DECOMPRESS_PROTOCOL_GUID},
    {"EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID", &EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID},
    {"EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID", &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID},
    {"EFI_DEVICE_PATH_PROTOCOL_GUID", &EFI_DEVICE_PATH_PROTOCOL_GUID},
    {"EFI_LOADED_IMAGE_PROTOCOL_GUID", &EFI_LOADED_IMAGE_PROTOCOL_GUID},
    {"EFI_DRIVER_BINDING_PROTOCOL_GUID", &EFI_DRIVER_BINDING_PROTOCOL_GUID},
    {"EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID", &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID},
    // The configuration token database's files and volume.
    {"TOKEN_DATABASE_FILE_GUID", &TokenDatabaseFileGuid},
    {"TOKEN_NAME_TABLE_GUID", &TokenNameTableGuid},
    {"TOKEN_NAME_TABLE_SUBTYPE_GUID", &TokenNameTableSubtypeGuid},
    {"TOKEN_VOLUME_NAME", &TokenVolumeName},
};

}  // namespace

// Text form: Data1-Data2-Data3-Data4[0..1]-Data4[2..7], as printed everywhere.
std::optional<EFI_GUID> ParseGuidText(std::string_view text) {
  constexpr size_t kGroupLengths[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 dashes. With the length fixed here, every position used below lies inside the
  // text.
  if (text.size() != 36) return std::nullopt;
  uint64_t groups[5];
  size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (!ParseHex(text.substr(pos, kGroupLengths[i]), groups[i])) return std::nullopt;
    pos += kGroupLengths[i];
  }
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(groups[0]);
  guid.Data2 = static_cast<UINT16>(groups[1]);
  guid.Data3 = static_cast<UINT16>(groups[2]);
  // The last two groups are byte sequences in printed order, unlike the three integers before
  // them: a fourth group of a1b2 gives 0xa1, then 0xb2.
  guid.Data4[0] = static_cast<UINT8>(groups[3] >> 8);
  guid.Data4[1] = static_cast<UINT8>(groups[3]);
  // The shift runs from 40 down to 0, so 010203040506 is stored as 01, 02 and so on up to 06.
  for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<UINT8>(groups[4] >> (8 * (5 - i)));
  return guid;
}

// Always lower case with leading zeros, 36 characters plus the terminator. ParseGuidText reads it
// back to the same GUID.
std::string FormatGuid(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// A bytewise comparison works because the fields fill all 16 bytes without padding.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

GuidNames::GuidNames() {
  for (const KnownGuid& known : kKnownGuids) names_.emplace(known.name, *known.guid);
}

// The text form is tried first, so a defined name that looks like a GUID can never hide the real
// one.
std::optional<EFI_GUID> GuidNames::Resolve(std::string_view token) const {
  if (auto guid = ParseGuidText(token)) return guid;
  auto it = names_.find(token);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// Returns false and keeps the old value when the name is taken, which includes the built-in names,
// even if the GUID is the same.
bool GuidNames::Define(const std::string& name, const EFI_GUID& guid) {
  return names_.emplace(name, guid).second;
}

// Searches all names by value. If several share one GUID, the first in the order of names_ is
// returned, which need not be the one the user wrote.
std::string GuidNames::NameOf(const EFI_GUID& guid) const {
  for (const auto& [name, value] : names_) {
    if (SameGuid(value, guid)) return name;
  }
  return FormatGuid(guid);
}

}  // namespace fvbuild
