// Files of varied kinds and sizes that compression tests, benchmarks and
// fuzz seeds share: the project's own text and PE images (when the
// firmware build has made them), zeros, random bytes and edge sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace compress {

struct CorpusFile {
  std::string name;
  std::vector<uint8_t> data;
};

// `sourceDir` is the repository root; files that are not there (images not
// built yet) are left out. Random contents come from a fixed starting value.
std::vector<CorpusFile> CompressionCorpus(const std::string& sourceDir);

// Deterministic pseudo-random bytes.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t start);

}  // namespace compress
