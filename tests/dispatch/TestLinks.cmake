# Test volumes are built at test time by the volume builder; the end-to-end
# boot packs the fixture drivers of the firmware build (./test builds it
# first).
target_link_libraries(test_${name} PRIVATE fw_fvbuild_lib)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
