/*
 * Keeps one booted host foundation for the fuzz routines, along with the heap images handed to it.
 * A routine calls EnsureFoundation before it uses the services, may place images, and calls
 * InputDone last, where the input count decides on a shutdown. All functions but Expect share one
 * process-wide state, without locking.
 */
#include "FoundationHost.h"

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInputs.h"
#include "platform/host/HostBoot.h"

namespace fuzzinputs {
namespace {

struct ImageBlock {
  uint8_t* block;
  size_t total;
  ImageBlock(uint8_t* b, size_t t) : block(b), total(t) {}
  ImageBlock(const ImageBlock&) = delete;
  ImageBlock& operator=(const ImageBlock&) = delete;
  ~ImageBlock() {
    ASAN_UNPOISON_MEMORY_REGION(block, total);
    std::free(block);
  }
};

// Heap-allocated so nothing runs at exit before the fuzzer's own reports.
struct FoundationState {
  std::unique_ptr<HostBoot> boot;
  std::vector<std::unique_ptr<ImageBlock>> images;  // freed only after the foundation
  unsigned inputsSinceBoot = 0;
  unsigned rebootEvery = 1;
};

FoundationState& State() {
  static FoundationState* state = [] {
    auto* s = new FoundationState;
    if (const char* every = std::getenv("FW_FUZZ_REBOOT_EVERY")) {
      unsigned value = static_cast<unsigned>(std::strtoul(every, nullptr, 0));
      // Zero, or text that does not parse as a number, keeps the default of 1.
      if (value > 0) s->rebootEvery = value;
    }
    return s;
  }();
  return *state;
}

}  // namespace

void Expect(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz: broken expectation: %s\n", what);
  std::abort();
}

void EnsureFoundation() {
  FoundationState& state = State();
  if (state.boot) return;
  HostBootOptions options;
  options.ArenaBytes = 32ull << 20;
  options.SerialConsoleHob = false;
  state.boot = std::make_unique<HostBoot>(std::move(options));
  Expect(state.boot->Boot(), "the host harness boots the foundation");
  state.inputsSinceBoot = 0;
}

void ShutDownFoundation() {
  FoundationState& state = State();
  // The foundation goes first, since it may still point into the images.
  state.boot.reset();
  state.images.clear();
  state.inputsSinceBoot = 0;
}

void InputDone() {
  FoundationState& state = State();
  // With a setting of 3, the third call shuts down and the next EnsureFoundation boots afresh.
  if (++state.inputsSinceBoot >= state.rebootEvery) ShutDownFoundation();
}

uint8_t* PlaceImage(const uint8_t* data, size_t size, size_t alignment) {
  // Rounds up to a multiple of the alignment, as aligned_alloc wants: 20 bytes at alignment 8 take
  // 24, the last 4 poisoned. An empty input still gets one fully poisoned unit.
  size_t total = (size + alignment - 1) / alignment * alignment;
  if (total == 0) total = alignment;
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(alignment, total));
  Expect(block != nullptr, "host memory for the image");
  std::memcpy(block, data, size);
  // Whatever lies past the input is not the caller's volume.
  ASAN_POISON_MEMORY_REGION(block + size, total - size);
  State().images.push_back(std::make_unique<ImageBlock>(block, total));
  return block;
}

}  // namespace fuzzinputs
