/* Firmware build: the four memory primitives support/ provides. */
#ifndef FW_XZSHIM_STRING_H
#define FW_XZSHIM_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* The two ranges must not overlap; memmove is the one that handles overlap. Both return
   destination, as memset does its buffer. */
void *memcpy(void *destination, const void *source, size_t length);
void *memmove(void *destination, const void *source, size_t length);
void *memset(void *buffer, int value, size_t length);
int memcmp(const void *left, const void *right, size_t length);
#ifdef __cplusplus
}
#endif
#endif
