/*
 * Keeps section encoders and decoders in two separate maps by name; registering a name again
 * replaces the earlier function.
 */
#include "Encoders.h"

#include "Codecs.h"

namespace fvbuild {

void CodecRegistry::RegisterEncoder(const std::string& name, EncodeFunction encode) {
  encoders_[name] = std::move(encode);
}

void CodecRegistry::RegisterDecoder(const std::string& name, DecodeFunction decode) {
  decoders_[name] = std::move(decode);
}

const EncodeFunction* CodecRegistry::FindEncoder(const std::string& name) const {
  auto it = encoders_.find(name);
  // The pointer leads into the map, so it must not be used after the registry is gone.
  return it == encoders_.end() ? nullptr : &it->second;
}

const DecodeFunction* CodecRegistry::FindDecoder(const std::string& name) const {
  auto it = decoders_.find(name);
  return it == decoders_.end() ? nullptr : &it->second;
}

CodecRegistry& DefaultCodecs() {
  // Built once, on first use; later registrations through the returned reference are seen by all
  // users.
  static CodecRegistry registry = [] {
    CodecRegistry built;
    RegisterBuiltInCodecs(built);
    return built;
  }();
  return registry;
}

}  // namespace fvbuild
