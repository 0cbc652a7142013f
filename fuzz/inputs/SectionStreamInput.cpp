// A file's section stream as it comes: OpenStream over the bytes, then every
// instance of every section type searched, in both the FFS2 and the FFS3
// manner, with the foundation's decompressor and LZMA extractor behind the
// encapsulations.
#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/ExtractionHandlers.h"
#include "foundation/volumes/SectionStream.h"

namespace fuzzinputs {
namespace {

constexpr UINTN kInstanceLimit = 1u << 16;

}  // namespace

size_t RunSectionStreamInput(const uint8_t* data, size_t size) {
  EnsureFoundation();
  // Poisoned past its end: the search must stay inside the stream.
  uint8_t* image = PlaceImage(data, size, 8);
  size_t found = 0;
  for (BOOLEAN large : {FALSE, TRUE}) {
    UINT64 handle = 0;
    Expect(OpenStream(size, image, FALSE, 0, &handle) == EFI_SUCCESS, "OpenStream over borrowed bytes");
    for (UINTN type = 1; type <= 0x1C; ++type) {
      auto wanted = static_cast<EFI_SECTION_TYPE>(type);
      for (UINTN instance = 0;; ++instance) {
        Expect(instance < kInstanceLimit, "the instances of a section type run out");
        VOID* buffer = nullptr;
        UINTN length = 0;
        UINT32 authentication = 0;
        EFI_STATUS status = ReadStreamSection(handle, &wanted, instance, &buffer, &length, &authentication, large);
        if (EFI_ERROR(status)) break;
        Expect(buffer != nullptr, "a found section comes in a buffer");
        ++found;
        (void)FreePool(buffer);
      }
    }
    const char* fault = CheckSectionStreams();
    if (fault != nullptr) Expect(false, fault);
    Expect(CloseStream(handle, FALSE) == EFI_SUCCESS, "CloseStream of an open stream");
  }
  const char* fault = CheckSectionStreams();
  if (fault != nullptr) Expect(false, fault);
  fault = CheckPoolInvariants();
  if (fault != nullptr) Expect(false, fault);
  InputDone();
  return found;
}

}  // namespace fuzzinputs
