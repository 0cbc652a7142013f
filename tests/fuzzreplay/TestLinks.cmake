# The per-input routines of the fuzz targets and their starting inputs.
target_link_libraries(test_${name} PRIVATE fw_fuzz_inputs)
