# The part of liblzma the foundation uses: the raw LZMA1 decoder, from an
# unpacked xz-utils tree. Shared by the firmware library and the host test
# of the same code.
set(FW_XZ_SOURCE_DIR "${FW_ROOT}/build/xz-source/current" CACHE PATH "Unpacked xz-utils source tree for the firmware liblzma")
set(FW_XZ_LIBLZMA ${FW_XZ_SOURCE_DIR}/src/liblzma)
set(FW_XZ_DECODER_SOURCES
    common/common.c common/filter_common.c common/filter_decoder.c lz/lz_decoder.c lzma/lzma_decoder.c)
list(TRANSFORM FW_XZ_DECODER_SOURCES PREPEND ${FW_XZ_LIBLZMA}/)
set(FW_XZ_PRIVATE_INCLUDES ${FW_XZ_SOURCE_DIR}/src/common ${FW_XZ_LIBLZMA}/common ${FW_XZ_LIBLZMA}/lz
    ${FW_XZ_LIBLZMA}/lzma ${FW_XZ_LIBLZMA}/rangecoder ${FW_XZ_LIBLZMA}/check ${FW_XZ_LIBLZMA}/delta
    ${FW_XZ_LIBLZMA}/simple)
if(EXISTS ${FW_XZ_LIBLZMA}/lzma/lzma_decoder.c)
  set(FW_XZ_FOUND TRUE)
else()
  set(FW_XZ_FOUND FALSE)
endif()
