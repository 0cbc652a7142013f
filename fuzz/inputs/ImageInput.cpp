// The PE/COFF loader on arbitrary bytes, then (for bytes it accepts) image
// services on the same bytes in a booted foundation.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "PeConvert.h"
#include "foundation/image/ImageServices.h"
#include "foundation/image/PeLoader.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"

namespace fuzzinputs {
namespace {

// Larger images are real but make the fuzzer slow, not wiser.
constexpr UINT64 kLoadLimit = 4ull << 20;
constexpr UINT64 kLogLimit = 1ull << 20;

bool Inside(UINT64 address, UINT64 length, UINT64 base, UINT64 size) {
  return address >= base && length <= size && address - base <= size - length;
}

// Loads into a heap buffer whose every byte past LoadSize the sanitizer
// watches, relocates for two run addresses and checks what the loader
// reported lies inside the buffer.
int RunLoader(PeImageContext& context) {
  if (context.LoadSize == 0 || context.LoadSize > kLoadLimit) return 1;
  const UINT64 link = context.LoadBase;
  uint8_t* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, (context.LoadSize + 4095) / 4096 * 4096));
  const UINT64 base = reinterpret_cast<UINT64>(buffer);
  context.LoadBase = base;
  if (context.RelocsStripped) {
    // Only the link address would do; the loader must refuse anything else
    // (a runtime driver without relocations is refused as such).
    EFI_STATUS status = LoadImageIntoBuffer(&context);
    Expect(status == EFI_INVALID_PARAMETER || status == EFI_LOAD_ERROR || link == base,
           "an image without relocations loads only at its link base");
    std::free(buffer);
    return 1;
  }
  int result = 1;
  if (!EFI_ERROR(LoadImageIntoBuffer(&context))) {
    result = 2;
    Expect(Inside(context.EntryAddress, 1, base, context.LoadSize), "the entry point lies inside the image");
    if (context.CodeViewRecord != nullptr) {
      Expect(Inside(reinterpret_cast<UINT64>(context.CodeViewRecord), 1, base, context.LoadSize),
             "the CodeView record lies inside the image");
    }
    if (context.HiiResourceAddress != 0) {
      Expect(Inside(context.HiiResourceAddress, 1, base, context.LoadSize), "the HII resource lies inside the image");
    }
    // A damaged directory size may ask for gigabytes of log: relocate without one then.
    Bytes log(context.FixupLogSize <= kLogLimit ? context.FixupLogSize : 0);
    context.FixupLog = log.empty() ? nullptr : log.data();
    if (!EFI_ERROR(RelocateImage(&context))) {
      result = 3;
      // A second run address exercises every block once more, from the
      // already relocated values.
      context.RunBase = link ^ 0x5A5A0000ull;
      (void)RelocateImage(&context);
    }
  }
  std::free(buffer);
  return result;
}

}  // namespace

int RunImageLoaderInput(const uint8_t* data, size_t size) {
  Bytes copy(data, data + size);
  ImageSource source{kImageSourceSignature, FALSE, copy.data(), copy.size()};
  PeImageContext context{};
  context.ReadImage = &ReadFromBuffer;
  context.ReadContext = &source;
  if (EFI_ERROR(InspectImage(&context))) return 0;
  return RunLoader(context);
}

int RunImageInput(const uint8_t* data, size_t size) {
  // The reader may read only the input: a copy whose end the sanitizer knows.
  Bytes copy(data, data + size);
  ImageSource source{kImageSourceSignature, FALSE, copy.data(), copy.size()};
  PeImageContext context{};
  context.ReadImage = &ReadFromBuffer;
  context.ReadContext = &source;
  if (EFI_ERROR(InspectImage(&context))) return 0;
  const int result = RunLoader(context);

  // Image services on what the loader inspected: load and unload. Nothing
  // is started: the code would be the input itself.
  if (result >= 1) {
    EnsureFoundation();
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = BootServices->LoadImage(FALSE, FoundationImageHandle, nullptr, copy.data(), copy.size(), &image);
    if (!EFI_ERROR(status)) {
      Expect(image != nullptr, "a loaded image has a handle");
      (void)BootServices->UnloadImage(image);
    }
    Expect(CheckImageServices() == nullptr, "image services stay consistent");
    Expect(CheckMemoryMapInvariants() == nullptr, "the memory map stays consistent");
    InputDone();
  }
  return result;
}

std::vector<std::pair<std::string, Bytes>> StartingImages() {
  std::vector<std::pair<std::string, Bytes>> images;
  const char* names[] = {"probe-driver", "probe-runtime", "probe-app", "probe-stripped", "probe-fixed",
                         "probe-codeview", "probe-hii", "probe-ia32"};
  for (const char* name : names) {
    std::ifstream in(std::string(FW_IMAGE_DIR) + "/" + name + ".efi", std::ios::binary);
    if (!in) continue;
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    images.emplace_back(name, image);
    if (std::string(name) == "probe-driver") images.emplace_back("probe-driver-te", peconv::PeToTe(image));
    if (std::string(name) == "probe-codeview") images.emplace_back("probe-codeview-detached", peconv::DetachCodeView(image));
  }
  return images;
}

}  // namespace fuzzinputs
