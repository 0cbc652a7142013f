# Test volumes are built from manifests at test time by the volume builder.
target_link_libraries(test_${name} PRIVATE fw_fvbuild_lib)
