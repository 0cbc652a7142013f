// Section encoders: how the child stream of a compression or GUID-defined
// section becomes the stored section data. The compressors arrive later and
// plug in here with RegisterEncoder; until then the builder reports that the
// compressor is not built yet.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "Model.h"

namespace fvbuild {

// Encoder names used by the manifest kinds.
inline constexpr const char* kStandardCompressor = "uefi-compress";  // compression type 1
inline constexpr const char* kLzmaCompressor = "lzma";               // LZMA GUID-defined section

using EncodeFunction = std::function<Bytes(const Bytes& input)>;

class EncoderRegistry {
 public:
  void Register(const std::string& name, EncodeFunction encode);
  // Null when no encoder of that name was registered.
  const EncodeFunction* Find(const std::string& name) const;

 private:
  std::map<std::string, EncodeFunction> encoders_;
};

// The registry used when a build is not given one: starts empty; the
// compressors register themselves here when they are linked in.
EncoderRegistry& DefaultEncoders();

}  // namespace fvbuild
