# The HII stand-in is tested against package lists made by the generator.
target_link_libraries(test_${name} PRIVATE fw_standin_hii fw_hiipack_lib)
