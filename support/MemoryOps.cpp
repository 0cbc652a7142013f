// Memory copy, fill and compare, shared by every image. The firmware build
// also exports memcpy/memset/memmove/memcmp, which the compiler emits calls
// to (see CompilerRuntime.cpp).
#include "support/MemoryOps.h"

namespace {

// From this length on, the processor's string instructions (fast on every
// x86-64 with enhanced REP MOVSB/STOSB) beat the word loops below: image
// sections and pool blocks are copied at close to memcpy speed.
constexpr UINTN kStringInstructionThreshold = 256;

void CopyForward(UINT8* dst, const UINT8* src, UINTN length) {
  // Forward byte order, as REP MOVSB is defined: safe when dst is below src.
  __asm__ volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(length) : : "memory");
}

void FillBytes(UINT8* dst, UINT8 value, UINTN length) {
  __asm__ volatile("rep stosb" : "+D"(dst), "+c"(length) : "a"(value) : "memory");
}

}  // namespace

void* CopyMemory(void* destination, const void* source, UINTN length) {
  auto* dst = static_cast<UINT8*>(destination);
  auto* src = static_cast<const UINT8*>(source);
  if (length == 0 || dst == src) return destination;

  // Basic algorithm: a destination inside the source range and above its
  // start would overwrite bytes not yet read, so copy backwards byte by byte;
  // otherwise a forward copy in 8-byte words is safe. (The firmware build
  // compiles with -fno-builtin, so these loops never become memcpy calls.)
  if (dst > src && dst < src + length) {
    for (UINTN i = length; i > 0; --i) dst[i - 1] = src[i - 1];
    return destination;
  }
  if (length >= kStringInstructionThreshold) {
    CopyForward(dst, src, length);
    return destination;
  }
  UINTN i = 0;
  for (; i + 8 <= length; i += 8) {
    UINT64 word;
    __builtin_memcpy(&word, src + i, 8);
    __builtin_memcpy(dst + i, &word, 8);
  }
  for (; i < length; ++i) dst[i] = src[i];
  return destination;
}

void* FillMemory8(void* buffer, UINTN length, UINT8 value) {
  auto* p = static_cast<UINT8*>(buffer);
  if (length >= kStringInstructionThreshold) {
    FillBytes(p, value, length);
    return buffer;
  }
  for (UINTN i = 0; i < length; ++i) p[i] = value;
  return buffer;
}

void* FillMemory16(void* buffer, UINTN count, UINT16 value) {
  // One element at a time; x86 allows unaligned elements, so do we.
  auto* p = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) __builtin_memcpy(p + i * sizeof(value), &value, sizeof(value));
  return buffer;
}

void* FillMemory32(void* buffer, UINTN count, UINT32 value) {
  // One element at a time; x86 allows unaligned elements, so do we.
  auto* p = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) __builtin_memcpy(p + i * sizeof(value), &value, sizeof(value));
  return buffer;
}

void* FillMemory64(void* buffer, UINTN count, UINT64 value) {
  // One element at a time; x86 allows unaligned elements, so do we.
  auto* p = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) __builtin_memcpy(p + i * sizeof(value), &value, sizeof(value));
  return buffer;
}

void* ZeroMemory(void* buffer, UINTN length) {
  auto* p = static_cast<UINT8*>(buffer);
  if (length >= kStringInstructionThreshold) {
    FillBytes(p, 0, length);
    return buffer;
  }
  UINTN i = 0;
  const UINT64 zero = 0;
  for (; i + 8 <= length; i += 8) __builtin_memcpy(p + i, &zero, 8);
  for (; i < length; ++i) p[i] = 0;
  return buffer;
}

INTN CompareMemory(const void* left, const void* right, UINTN length) {
  auto* a = static_cast<const UINT8*>(left);
  auto* b = static_cast<const UINT8*>(right);
  for (UINTN i = 0; i < length; ++i) {
    if (a[i] != b[i]) return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
  }
  return 0;
}

VOID EFIAPI CopyMemService(VOID* destination, VOID* source, UINTN length) { CopyMemory(destination, source, length); }

VOID EFIAPI SetMemService(VOID* buffer, UINTN length, UINT8 value) { FillMemory8(buffer, length, value); }
