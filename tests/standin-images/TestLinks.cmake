# The stand-ins as the emulator will run them: the driver images of the
# firmware build (./test builds it first), loaded by the host foundation.
target_link_libraries(test_${name} PRIVATE fw_hiipack_lib)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
