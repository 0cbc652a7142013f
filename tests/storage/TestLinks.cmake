target_link_libraries(test_${name} PRIVATE fw_standin_storage)
