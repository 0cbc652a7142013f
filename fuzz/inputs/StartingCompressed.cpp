// Starting inputs of the decoder and section-stream targets: small pieces of
// the shared corpus compressed by our EFI 1.1 compressor and by liblzma, and
// section streams with every kind of encapsulation, nested.
#include <algorithm>

#include "Builder.h"
#include "Corpus.h"
#include "FuzzInputs.h"
#include "LzmaCompress.h"
#include "Manifest.h"
#include "UefiCompress.h"

namespace fuzzinputs {
namespace {

// Pieces small enough for the fuzzers' input limit once compressed.
std::vector<std::pair<std::string, Bytes>> Pieces() {
  std::vector<std::pair<std::string, Bytes>> pieces;
  for (const auto& file : compress::CompressionCorpus(FW_SOURCE_DIR)) {
    // The cap applies before compression, so each piece has at most 6000 bytes and shorter files
    // are taken whole.
    size_t keep = std::min<size_t>(file.data.size(), 6000);
    std::string name = file.name;
    // The names become file names in the corpus directory. A slash would point into a subdirectory
    // that is not created, and a colon is not allowed in Windows file names: "a:b/c" turns into
    // "a_b_c".
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), ':', '_');
    pieces.emplace_back(name, Bytes(file.data.begin(), file.data.begin() + static_cast<long>(keep)));
  }
  return pieces;
}

// Each row is a name and a manifest. Only the sections of a manifest's first file are used, so the
// file line is there just to satisfy the parser, and a second file would have no effect.
constexpr const char* kStreams[][2] = {
    {"compressed", R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section depex TRUE
  section compress standard
    section pe32 text "MZ image in a compressed section"
    section ui "inside"
  end
  section raw text "after"
)"},
    {"lzma-in-compressed", R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section compress standard
    section lzma
      section depex TRUE
      section pe32 text "MZ lzma image"
    end
  end
)"},
    {"guided-kinds", R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section guid 99999999-2222-3333-4444-555555555555
    section raw text "plain"
  end
  section guid 99999999-2222-3333-4444-555555555556 auth-status-valid
    section raw text "valid"
  end
  section guid 99999999-2222-3333-4444-555555555557 processing-required
    section raw text "waits"
  end
  section compress none
    section lzma
      section raw text "deep"
    end
  end
)"},
};

}  // namespace

std::vector<std::pair<std::string, Bytes>> StartingUefiCompressed() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  // The compressor's output is the whole input, with no mode byte in front. StartingLzma uses the
  // same pieces and names, so the two decoders start from the same plain data.
  for (const auto& [name, data] : Pieces()) inputs.emplace_back(name, compress::UefiCompress(data.data(), data.size()));
  return inputs;
}

std::vector<std::pair<std::string, Bytes>> StartingLzma() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const auto& [name, data] : Pieces()) inputs.emplace_back(name, compress::LzmaCompress(data.data(), data.size()));
  return inputs;
}

std::vector<std::pair<std::string, Bytes>> StartingSectionStreams() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const auto& stream : kStreams) {
    fvbuild::Manifest parsed = fvbuild::ParseManifest(stream[1], std::string(stream[0]) + ".fvm", ".");
    // Encodes the sections alone, without a file header or volume around them, since the target
    // opens the bytes directly as a stream. A manifest without a file makes at(0) throw.
    inputs.emplace_back(stream[0], fvbuild::EncodeSectionStream(parsed.volume.files.at(0).sections, false, {}));
  }
  return inputs;
}

}  // namespace fuzzinputs
