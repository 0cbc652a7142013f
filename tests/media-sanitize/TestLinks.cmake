# The driver under test, its generated package list, and the driver's own
# headers for the white-box checks.
target_link_libraries(test_${name} PRIVATE fw_media_sanitize)
fw_hii_package_file(media-sanitize sanitize_hii_file)
add_dependencies(test_${name} media-sanitize_hii)
target_compile_definitions(test_${name} PRIVATE FW_SANITIZE_HII_FILE="${sanitize_hii_file}")
