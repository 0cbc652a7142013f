# liblzma's raw LZMA1 decoder for the firmware images, compiled from an
# unpacked xz-utils source tree (Debian's source package, fetched by
# fw_fetch_xz_source in tools/setup/xz-source.sh into build/xz-source; never
# part of this repository). Point FW_XZ_SOURCE_DIR at another unpacked tree
# to use it. Without a tree the images are built without LZMA: LZMA
# sections then report EFI_UNSUPPORTED.
include(${FW_ROOT}/cmake/XzSources.cmake)
if(NOT FW_XZ_FOUND)
  message(WARNING "firmware build: no xz-utils source at ${FW_XZ_SOURCE_DIR}; LZMA sections are unsupported in "
                  "the images. ./test and ./run fetch it (fw_fetch_xz_source in tools/setup/xz-source.sh), or set "
                  "-DFW_XZ_SOURCE_DIR=<unpacked xz-utils>.")
  return()
endif()

add_library(fw_liblzma STATIC ${FW_XZ_DECODER_SOURCES} ${FW_ROOT}/foundation/decompress/xzshim/LibcShim.c)
# The shims stand in for the C library headers liblzma includes; config.h
# enables the LZMA1 decoder alone.
target_include_directories(fw_liblzma BEFORE PUBLIC ${FW_ROOT}/foundation/decompress/xzshim)
target_include_directories(fw_liblzma PRIVATE ${FW_ROOT}/foundation/decompress/xzconfig)
target_include_directories(fw_liblzma PUBLIC ${FW_XZ_LIBLZMA}/api)
target_include_directories(fw_liblzma PRIVATE ${FW_XZ_PRIVATE_INCLUDES})
target_compile_definitions(fw_liblzma PUBLIC LZMA_API_STATIC HAVE_CONFIG_H)
target_compile_options(fw_liblzma PRIVATE -std=c99 -w)
target_link_libraries(fw_foundation PUBLIC fw_liblzma)
target_compile_definitions(fw_foundation PRIVATE FW_HAVE_LIBLZMA=1)
