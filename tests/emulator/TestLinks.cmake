# The emulator tests pack the platform volume (platform/host/platform.fvm)
# from the firmware build's images with the volume builder (./test builds
# the firmware preset first).
target_link_libraries(test_${name} PRIVATE fw_fvbuild_lib)
target_compile_definitions(test_${name} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/../firmware/images")
# The recovery demo's check reads the help page's QR positions and support
# links from the notice driver's host library.
target_link_libraries(test_${name} PRIVATE fw_recovery_notice)
