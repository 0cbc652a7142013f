// Starting inputs built at run time: good FFS2 and FFS3 volumes (nested
// volumes, encapsulations, a large-header file, aligned files) from small
// manifests, and well-formed device paths.
#include "Builder.h"
#include "FuzzInputs.h"
#include "Manifest.h"

namespace fuzzinputs {
namespace {

// Shared by three of the recipes, which put their volume settings in front of it. It starts with a
// newline and ends with one, so text can be joined on either side. A file added here needs a GUID
// other than those ending in 1 to 7, as the large file appended to ffs3-large uses 7.
constexpr const char* kFiles = R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section depex TRUE
  section pe32 hex 4d5a00112233
  section ui "Driver"
  section version 7 "1.0"
file freeform 3e6c2b1a-0000-4000-8000-000000000002
  section raw text "one"
  section compress none
    section raw text "nested"
    section guid 11111111-2222-3333-4444-555555555555
      section raw text "guided"
    end
  end
  section freeform 22222222-3333-4444-5555-666666666666 text "sub"
file raw 3e6c2b1a-0000-4000-8000-000000000003
  data fill 0x22 70
file freeform 3e6c2b1a-0000-4000-8000-000000000004
  alignment 64
  checksum
  section raw text "aligned"
file fv-image 3e6c2b1a-0000-4000-8000-000000000005
  section fv-image
    erase-polarity 0
    file application 3e6c2b1a-0000-4000-8000-000000000006
      section pe32 text "MZ inner"
  end
)";

// The manifest is a std::string and not a pointer because several recipes are joined together at
// run time.
struct Recipe {
  const char* name;
  std::string manifest;
};

}  // namespace

std::vector<std::pair<std::string, Bytes>> StartingVolumes() {
  // The first three vary the volume settings around the same files. The other two bring their own:
  // one nests LZMA inside standard compression and has a section that waits for its extractor, the
  // other has files in deleted and marked-for-update states.
  const Recipe recipes[] = {
      {"ffs2", std::string("file-system ffs2\nname 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11\n") + kFiles},
      {"ffs3-large", std::string("file-system ffs3\nname 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a12\nused-size\n") + kFiles +
                         "file freeform 3e6c2b1a-0000-4000-8000-000000000007\n  large\n  section raw text \"large\"\n"},
      {"ffs2-polarity0", std::string("erase-polarity 0\n") + kFiles},
      {"ffs2-compressed", R"(
file driver 3e6c2b1a-0000-4000-8000-000000000011
  section compress standard
    section depex TRUE
    section lzma
      section pe32 text "MZ packed image"
      section ui "Packed"
    end
  end
file freeform 3e6c2b1a-0000-4000-8000-000000000012
  section guid 99999999-2222-3333-4444-555555555557 processing-required
    section raw text "waits for its extractor"
  end
  section compress standard
    section raw text "compressed raw"
  end
file raw 3e6c2b1a-0000-4000-8000-000000000013
  data text "raw bytes"
)"},
      {"ffs2-states", R"(
file driver 3e6c2b1a-0000-4000-8000-00000000000e
  state deleted
  section raw text "gone"
file driver 3e6c2b1a-0000-4000-8000-00000000000f
  state marked-for-update
  section raw text "kept"
file raw 3e6c2b1a-0000-4000-8000-00000000000c
  checksum
  data text "raw bytes, no sections"
)"},
  };
  std::vector<std::pair<std::string, Bytes>> volumes;
  for (const Recipe& recipe : recipes) {
    fvbuild::Manifest parsed = fvbuild::ParseManifest(recipe.manifest, std::string(recipe.name) + ".fvm", ".");
    Bytes volume = fvbuild::BuildVolume(parsed.volume);
    // The volume target reads its first byte as the placement choice.
    Bytes placed{0};
    // Exactly one byte goes in front of the volume. MakeCorpus removes one byte again for the
    // fvbuild reader, so a longer prefix here would have to be matched there.
    placed.insert(placed.end(), volume.begin(), volume.end());
    volumes.emplace_back(recipe.name, std::move(placed));
  }
  return volumes;
}

std::vector<std::pair<std::string, Bytes>> StartingDevicePaths() {
  // Every node starts with type, subtype and a little-endian length that counts these four bytes
  // too. The length must match the array: 0x0C for the 12-byte ACPI node, 0x18 for the 24-byte
  // memory range.
  const Bytes end = {0x7F, 0xFF, 0x04, 0x00};
  // PCI root (ACPI HID PNP0A03), PCI 1f.2, memory-mapped range, file path "a".
  const Bytes acpi = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
  // The function comes before the device, so 1f.2 is stored as 0x02, 0x1F.
  const Bytes pci = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F};
  const Bytes memmap = {0x01, 0x03, 0x18, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0xFF, 0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Length 8 is the 4-byte header, the UTF-16 letter and its terminator.
  const Bytes file = {0x04, 0x04, 0x08, 0x00, 'a', 0x00, 0x00, 0x00};
  // Subtype 0x01 ends one instance and lets another follow, while 0xFF in the end node closes the
  // whole path.
  const Bytes instanceEnd = {0x7F, 0x01, 0x04, 0x00};
  // Only concatenates, so each list must name its own end node last. The two-instances path comes
  // to 12 + 6 + 4 + 12 + 4 = 38 bytes.
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  return {
      {"end-only", end},
      {"pci", join({acpi, pci, end})},
      {"memmap-file", join({memmap, file, end})},
      {"two-instances", join({acpi, pci, instanceEnd, acpi, end})},
  };
}

}  // namespace fuzzinputs
