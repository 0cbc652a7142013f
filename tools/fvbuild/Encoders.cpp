#include "Encoders.h"

namespace fvbuild {

void EncoderRegistry::Register(const std::string& name, EncodeFunction encode) {
  encoders_[name] = std::move(encode);
}

const EncodeFunction* EncoderRegistry::Find(const std::string& name) const {
  auto it = encoders_.find(name);
  return it == encoders_.end() ? nullptr : &it->second;
}

EncoderRegistry& DefaultEncoders() {
  static EncoderRegistry registry;
  return registry;
}

}  // namespace fvbuild
