// Text tree of a volume read by ReadVolume: volume header, files, sections
// (nested volumes indented inside their sections), then the problems found.
#pragma once

#include <string>

#include "Guid.h"
#include "Reader.h"

namespace fvbuild {

std::string DumpVolume(const VolumeInfo& volume, const GuidNames& names);

const char* FileTypeName(uint8_t type);     // manifest word, or nullptr
const char* SectionTypeName(uint8_t type);  // manifest word, or nullptr

}  // namespace fvbuild
