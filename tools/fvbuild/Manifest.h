// The manifest: a line-based text description of a volume (see README.md
// and `fvbuild --help` for the format).
#pragma once

#include <string>
#include <string_view>

#include "Guid.h"
#include "Model.h"

namespace fvbuild {

struct Manifest {
  VolumeSpec volume;
  GuidNames names;  // well-known names plus the manifest's `guid` lines
};

// `path` names the manifest in errors; relative `file` sources are read
// from `baseDir`.
Manifest ParseManifest(std::string_view text, const std::string& path, const std::string& baseDir);
Manifest LoadManifest(const std::string& path);

// The format summary printed by `fvbuild --help`.
const char* ManifestFormatHelp();

}  // namespace fvbuild
