/* Firmware build: liblzma's internal assertions are compiled out, as in a
   release build of the library. */
#ifndef FW_XZSHIM_ASSERT_H
#define FW_XZSHIM_ASSERT_H
#define assert(condition) ((void)0)
#endif
