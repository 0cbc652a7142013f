// Package lists and the Windows resource that carries one in a PE image.
#pragma once

#include <string>
#include <vector>

#include "Source.h"

namespace hiipack {

// Header (GUID, total length), the packages in the given order, end package.
std::vector<uint8_t> BuildPackageList(const EFI_GUID& guid, const std::vector<std::vector<uint8_t>>& packages);

// A .res file holding `data` as the resource of named type "HII", name 1,
// language neutral: what lld-link turns into the image's .rsrc section and
// the image loader finds as the "HII" resource.
std::vector<uint8_t> BuildHiiResource(const std::vector<uint8_t>& data);

struct BuildInputs {
  EFI_GUID Guid{};
  std::vector<std::string> FormsFiles;    // compiled in order, before the strings
  std::vector<std::string> StringsFiles;  // one language each, in order
};

// Reads and compiles every source; throws SourceError naming the file.
std::vector<uint8_t> BuildFromFiles(const BuildInputs& inputs);

}  // namespace hiipack
