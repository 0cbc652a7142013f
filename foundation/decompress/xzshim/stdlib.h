/* Firmware build: liblzma falls back to malloc/calloc/free only when no
   allocator is given; the foundation always gives one (LibcShim.c makes
   the fall-backs fail). */
#ifndef FW_XZSHIM_STDLIB_H
#define FW_XZSHIM_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *block);
#ifdef __cplusplus
}
#endif
#endif
