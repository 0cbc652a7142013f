# The driver's code (encoder, screens) is linked whole and called directly.
target_link_libraries(test_${name} PRIVATE fw_recovery_notice)
