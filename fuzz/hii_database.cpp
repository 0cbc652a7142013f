// libFuzzer target: see FuzzInputs.h for what one input exercises.
#include "inputs/FuzzInputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fuzzinputs::RunHiiInput(data, size);
  return 0;
}
