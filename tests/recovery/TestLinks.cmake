# The driver's code (encoder, screens) is linked whole and called directly,
# with the screen and HII stand-ins it draws through.
target_link_libraries(test_${name} PRIVATE fw_recovery_notice fw_ui_engine fw_graphics_output fw_standin_hii)
fw_hii_package_file(recovery-notice recovery_hii)
target_compile_definitions(test_${name} PRIVATE RECOVERY_HII_FILE="${recovery_hii}")
add_dependencies(test_${name} recovery-notice_hii)
# The real PE images of the firmware build (./test builds it first).
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
# libqrencode as the reference for the symbol versions (libqrencode-dev).
find_library(QRENCODE_LIBRARY qrencode REQUIRED)
target_link_libraries(test_${name} PRIVATE ${QRENCODE_LIBRARY})
