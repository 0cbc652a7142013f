# The profiled boot packs the fixture drivers of the firmware build into a
# volume built at test time.
target_link_libraries(test_${name} PRIVATE fw_fvbuild_lib)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
