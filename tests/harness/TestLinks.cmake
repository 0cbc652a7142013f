# The harness tests build their volumes in-process with the volume builder.
target_link_libraries(test_${name} PRIVATE fw_fvbuild_lib)
