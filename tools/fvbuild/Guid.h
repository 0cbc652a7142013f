// GUID text form (8-4-4-4-12 hex digits) and the names a manifest may use in
// place of a GUID: well-known PI/UEFI names plus the manifest's own `guid`
// definitions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "uefi/Base.h"

namespace fvbuild {

std::optional<EFI_GUID> ParseGuidText(std::string_view text);
std::string FormatGuid(const EFI_GUID& guid);
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

class GuidNames {
 public:
  GuidNames();  // holds the well-known names
  // Text form or a known name; nullopt when neither.
  std::optional<EFI_GUID> Resolve(std::string_view token) const;
  // False when the name is already taken.
  bool Define(const std::string& name, const EFI_GUID& guid);
  // A known name for the GUID, or the text form.
  std::string NameOf(const EFI_GUID& guid) const;

 private:
  std::map<std::string, EFI_GUID, std::less<>> names_;
};

}  // namespace fvbuild
