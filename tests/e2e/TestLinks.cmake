# The firmware build's real images (./test builds it first), loaded by the
# host foundation; the notice driver's host library only for the layout
# positions and support links the screens are checked against, and the
# browser's key-script parser.
target_link_libraries(test_${name} PRIVATE fw_recovery_notice fw_standin_browser)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
