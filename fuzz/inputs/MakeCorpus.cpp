// fuzz-corpus DIR: writes the starting inputs of every fuzz target to
// DIR/<target> for every target.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "FuzzInputs.h"

namespace {

// Writes one file per pair, using the pair's name as the file name, and stops at the first
// failure. Files written before that stay in place, and a second entry with the same name would
// replace the first.
bool WriteAll(const std::filesystem::path& dir, const std::vector<std::pair<std::string, fuzzinputs::Bytes>>& inputs) {
  std::error_code error;
  // The overload with an error code does not throw. If the directory could not be made, opening
  // the first file in it fails and is reported below.
  std::filesystem::create_directories(dir, error);
  for (const auto& [name, bytes] : inputs) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open already has its fail bit set, so this test covers the open too.
    if (!out) {
      std::fprintf(stderr, "fuzz-corpus: cannot write '%s'; check that the directory is writable\n",
                   (dir / name).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-corpus DIR   (writes the starting inputs of each target to DIR/<target>)\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto volumes = fuzzinputs::StartingVolumes();
  // The fvbuild reader takes the bare volume, without the placement byte.
  auto bare = volumes;
  // Needs at least one byte in every entry. StartingVolumes gives that, since it puts a zero byte
  // in front of each volume.
  for (auto& entry : bare) entry.second.erase(entry.second.begin());
  // The && chain stops at the first set that cannot be written, so later targets get no directory
  // and the exit code is 1. Wrong usage returns 2 instead.
  bool ok = WriteAll(root / "volume_reader", volumes) && WriteAll(root / "fvbuild_reader", bare) &&
            WriteAll(root / "device_path", fuzzinputs::StartingDevicePaths()) &&
            WriteAll(root / "uefi_decompress", fuzzinputs::StartingUefiCompressed()) &&
            WriteAll(root / "lzma_decode", fuzzinputs::StartingLzma()) &&
            WriteAll(root / "section_stream", fuzzinputs::StartingSectionStreams()) &&
            WriteAll(root / "depex_eval", fuzzinputs::StartingDepexes()) &&
            WriteAll(root / "hob_list", fuzzinputs::StartingHobLists()) &&
            WriteAll(root / "qr_encoder", fuzzinputs::StartingQrTexts()) &&
            WriteAll(root / "token_database", fuzzinputs::StartingTokenInputs()) &&
            WriteAll(root / "sanitize_config", fuzzinputs::StartingSanitizeConfigs()) &&
            WriteAll(root / "sanitize_forms", fuzzinputs::StartingSanitizeForms()) &&
            WriteAll(root / "hii_database", fuzzinputs::StartingHiiInputs()) &&
            WriteAll(root / "image_loader", fuzzinputs::StartingImages());
  return ok ? 0 : 1;
}
