// The booted foundation and the outside-the-arena images the fuzz routines
// hand to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzinputs {

// A booted foundation; boots one when none is up.
void EnsureFoundation();

// Ends the current foundation (and frees the images it was given) once
// FW_FUZZ_REBOOT_EVERY inputs (default 1: every input meets a fresh
// foundation, so every finding reproduces from its input alone) have used it.
void InputDone();

// A copy of `size` bytes at a `alignment`-aligned address in ordinary heap
// memory, whose bytes past `size` are poisoned: the sanitizer reports any
// read beyond the input. Lives until the foundation that saw it is ended.
uint8_t* PlaceImage(const uint8_t* data, size_t size, size_t alignment);

// Aborts with a message when `condition` is false.
void Expect(bool condition, const char* what);

}  // namespace fuzzinputs
