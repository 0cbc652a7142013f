target_link_libraries(test_${name} PRIVATE fw_standin_popup fw_standin_variables)
target_link_libraries(test_${name} PRIVATE fw_standin_runtime)
target_link_libraries(test_${name} PRIVATE fw_standin_watchdog)
