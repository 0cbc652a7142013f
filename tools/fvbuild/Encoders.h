// Section codecs: how the child stream of a compression or GUID-defined
// section becomes the stored section data, and back for the dumper. Codecs
// plug in here by name; a registry without one makes the builder report the
// missing compressor and the dumper show such sections without contents.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "Model.h"

namespace fvbuild {

// Codec names used by the manifest kinds.
inline constexpr const char* kStandardCompressor = "uefi-compress";  // compression type 1
inline constexpr const char* kLzmaCompressor = "lzma";               // LZMA GUID-defined section

using EncodeFunction = std::function<Bytes(const Bytes& input)>;
// Decoders get the stored data and the length the section header announces
// (0 when the header has none) and throw Error when the data is bad.
using DecodeFunction = std::function<Bytes(const Bytes& encoded, uint32_t expectedLength)>;

class CodecRegistry {
 public:
  void RegisterEncoder(const std::string& name, EncodeFunction encode);
  void RegisterDecoder(const std::string& name, DecodeFunction decode);
  // Null when nothing of that name was registered.
  const EncodeFunction* FindEncoder(const std::string& name) const;
  const DecodeFunction* FindDecoder(const std::string& name) const;

 private:
  std::map<std::string, EncodeFunction> encoders_;
  std::map<std::string, DecodeFunction> decoders_;
};

// The registry used when a build or read is not given one: holds the
// built-in codecs (Codecs.h).
CodecRegistry& DefaultCodecs();

}  // namespace fvbuild
