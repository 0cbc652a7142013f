# The converter is tested on the firmware build's fixture images.
target_link_libraries(test_${name} PRIVATE fw_fvbuild_lib)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
