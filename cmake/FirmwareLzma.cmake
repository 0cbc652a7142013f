# liblzma's raw LZMA1 decoder for the firmware images, compiled from an
# unpacked xz-utils source tree (Debian's source package, fetched by
# tools/setup/xz-source.sh into build/xz-source; never part of this
# repository). Point FW_XZ_SOURCE_DIR at another unpacked tree to use it.
# Without a tree the images are built without LZMA: LZMA sections then
# report EFI_UNSUPPORTED.
set(FW_XZ_SOURCE_DIR "${FW_ROOT}/build/xz-source/current" CACHE PATH "Unpacked xz-utils source tree for the firmware liblzma")
set(FW_XZ_LIBLZMA ${FW_XZ_SOURCE_DIR}/src/liblzma)
if(NOT EXISTS ${FW_XZ_LIBLZMA}/lzma/lzma_decoder.c)
  message(WARNING "firmware build: no xz-utils source at ${FW_XZ_SOURCE_DIR}; LZMA sections are unsupported in "
                  "the images. Run tools/setup/xz-source.sh (./test does) or set -DFW_XZ_SOURCE_DIR=<unpacked xz-utils>.")
  return()
endif()

# Only what the raw LZMA1 decoder needs.
set(FW_XZ_SOURCES
    common/common.c common/filter_common.c common/filter_decoder.c
    lz/lz_decoder.c lzma/lzma_decoder.c)
list(TRANSFORM FW_XZ_SOURCES PREPEND ${FW_XZ_LIBLZMA}/)
add_library(fw_liblzma STATIC ${FW_XZ_SOURCES} ${FW_ROOT}/foundation/decompress/xzshim/LibcShim.c)
# The shims stand in for the C library headers liblzma includes; config.h
# enables the LZMA1 decoder alone.
target_include_directories(fw_liblzma BEFORE PUBLIC ${FW_ROOT}/foundation/decompress/xzshim)
target_include_directories(fw_liblzma PUBLIC ${FW_XZ_LIBLZMA}/api)
target_include_directories(fw_liblzma PRIVATE ${FW_XZ_SOURCE_DIR}/src/common ${FW_XZ_LIBLZMA}/common ${FW_XZ_LIBLZMA}/lz ${FW_XZ_LIBLZMA}/lzma
                           ${FW_XZ_LIBLZMA}/rangecoder ${FW_XZ_LIBLZMA}/check ${FW_XZ_LIBLZMA}/delta ${FW_XZ_LIBLZMA}/simple)
target_compile_definitions(fw_liblzma PUBLIC LZMA_API_STATIC HAVE_CONFIG_H)
target_compile_options(fw_liblzma PRIVATE -std=c99 -w)
target_link_libraries(fw_foundation PUBLIC fw_liblzma)
target_compile_definitions(fw_foundation PRIVATE FW_HAVE_LIBLZMA=1)
