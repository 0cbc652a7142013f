// The few routines a freestanding compiler expects to exist. The host build
// takes them from the C library.
#if defined(FW_FIRMWARE_BUILD)
#include "support/MemoryOps.h"

extern "C" {
void* memcpy(void* destination, const void* source, size_t length) {
  return CopyMemory(destination, source, length);
}
void* memmove(void* destination, const void* source, size_t length) {
  return CopyMemory(destination, source, length);
}
void* memset(void* buffer, int value, size_t length) {
  return FillMemory8(buffer, length, static_cast<UINT8>(value));
}
int memcmp(const void* left, const void* right, size_t length) {
  INTN difference = CompareMemory(left, right, length);
  return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}
// Floating-point use marker the Windows-target compiler references.
int _fltused = 0;
}
#endif
