// Registers the compressors and decoders built into fvbuild.
#pragma once

#include "Encoders.h"

namespace fvbuild {

void RegisterBuiltInCodecs(CodecRegistry& registry);

}  // namespace fvbuild
