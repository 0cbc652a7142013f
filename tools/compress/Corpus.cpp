/*
 * Gathers named byte buffers in a repeatable order: texts and PE images found under the source
 * directory, then synthetic data. The synthetic entries come from one seeded generator, and the
 * last one is spliced together from entries already in the list, so it has to be built after them.
 */
#include "Corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace compress {

namespace {

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<uint8_t> RandomBytes(size_t size, uint32_t start) {
  std::vector<uint8_t> out(size);
  // Adding 1 gives start 0 the state 1; from state 0 the xorshift steps below would yield zeros
  // forever.
  uint64_t state = start * 0x9E3779B97F4A7C15ull + 1;
  for (uint8_t& byte : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

std::vector<CorpusFile> CompressionCorpus(const std::string& sourceDir) {
  namespace fs = std::filesystem;
  std::vector<CorpusFile> corpus;
  fs::path root(sourceDir);
  for (const char* text : {"README.md", "tools/fvbuild/README.md", "foundation/volumes/SectionStream.cpp"}) {
    std::vector<uint8_t> data = ReadAll(root / text);
    if (!data.empty()) corpus.push_back({std::string("text:") + text, std::move(data)});
  }
  fs::path images = root / "build/firmware/images";
  std::error_code error;
  std::vector<fs::path> found;
  // With the error code, a missing directory gives an empty range instead of an exception.
  for (const auto& entry : fs::directory_iterator(images, error)) {
    if (entry.path().extension() == ".efi") found.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting keeps the corpus order the same between runs.
  std::sort(found.begin(), found.end());
  for (const fs::path& image : found) corpus.push_back({"pe:" + image.filename().string(), ReadAll(image)});

  corpus.push_back({"zeros-64K", std::vector<uint8_t>(65536, 0)});
  corpus.push_back({"random-64K", RandomBytes(65536, 1)});
  for (size_t size : {1, 2, 3, 4, 257}) corpus.push_back({"random-" + std::to_string(size), RandomBytes(size, 7)});
  // Long runs and repeats beyond the longest match and the window.
  std::vector<uint8_t> runs;
  // Run lengths cycle through 1 to 300 while the byte value wraps at 256: i = 299 adds 300 bytes
  // of value 43.
  for (int i = 0; i < 2000; ++i) runs.insert(runs.end(), static_cast<size_t>(i % 300 + 1), static_cast<uint8_t>(i));
  corpus.push_back({"runs", std::move(runs)});
  // Text and noise mixed, over 1 MiB: several blocks, far and near matches.
  std::vector<uint8_t> mixed;
  std::vector<uint8_t> noise = RandomBytes(1 << 20, 3);
  for (size_t chunk = 0; mixed.size() < (1u << 20); ++chunk) {
    const std::vector<uint8_t>& text = corpus[chunk % 2 == 0 ? 0 : corpus.size() - 1].data;
    // Between 3000 and 7999 bytes, or the whole entry if shorter, taken from its start so that the
    // same prefix recurs at growing distances.
    size_t take = std::min<size_t>(text.size(), 3000 + chunk * 37 % 5000);
    mixed.insert(mixed.end(), text.begin(), text.begin() + take);
    // The offset is a multiple of 512 below 1 MiB, so the 512-byte slice stays inside the noise.
    mixed.insert(mixed.end(), noise.begin() + chunk * 512 % noise.size(), noise.begin() + chunk * 512 % noise.size() + 512);
  }
  corpus.push_back({"mixed-1M", std::move(mixed)});
  return corpus;
}

}  // namespace compress
