// `fvbuild dump` on bytes a user hands it: the reader and the dumper.
#include "Dump.h"
#include "FuzzInputs.h"
#include "Reader.h"

namespace fuzzinputs {

size_t RunFvbuildInput(const uint8_t* data, size_t size) {
  // An exact-size copy: the input buffer of the fuzzer may be longer.
  Bytes image(data, data + size);
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(image.data(), image.size());
  std::string text = fvbuild::DumpVolume(volume, fvbuild::GuidNames());
  (void)text;
  return volume.files.size();
}

}  // namespace fuzzinputs
