/* Firmware build: the integer types of the compiler's stdint.h are all
   liblzma needs from inttypes.h. */
#ifndef FW_XZSHIM_INTTYPES_H
#define FW_XZSHIM_INTTYPES_H
#include <stdint.h>
#endif
