# The driver under test, the platform stand-ins it runs against, its
# generated package list, and the driver's own headers for the white-box
# checks.
target_link_libraries(test_${name} PRIVATE fw_media_sanitize fw_standin_hii fw_standin_storage fw_standin_popup
                      fw_standin_variables)
fw_hii_package_file(media-sanitize sanitize_hii_file)
add_dependencies(test_${name} media-sanitize_hii)
target_compile_definitions(test_${name} PRIVATE FW_SANITIZE_HII_FILE="${sanitize_hii_file}")
# The real image of the firmware build (./test builds it first).
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
