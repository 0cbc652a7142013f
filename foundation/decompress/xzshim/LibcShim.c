/* Firmware build: the C library fall-backs liblzma names. The foundation
   hands liblzma an allocator over its scratch buffer on every call, so these
   are never the allocator in use; if they were, decoding fails cleanly. */
#include <stdlib.h>

void *malloc(size_t size) {
  (void)size;
  return NULL;
}

void *calloc(size_t count, size_t size) {
  (void)count;
  (void)size;
  return NULL;
}

void free(void *block) { (void)block; }
