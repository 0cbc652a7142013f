target_link_libraries(test_${name} PRIVATE fw_standin_browser fw_standin_hii fw_hiipack_lib)
