# The placement test reads the firmware build's foundation image.
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
