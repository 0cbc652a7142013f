# Loader tests: the fixture images of the firmware build (./test builds it
# first), the TE converter and the volume builder for device-path loads.
target_link_libraries(test_${name} PRIVATE fw_peconv_lib fw_fvbuild_lib)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
target_link_libraries(test_${name} PRIVATE fw_standin_runtime)
