# The q35 pre-DXE pieces that run on the host: the flash-volume search
# (volumes built in-process by the volume builder) and the RAM plan.
target_link_libraries(test_${name} PRIVATE fw_qemu_plan fw_fvbuild_lib)

# The flash image booted on QEMU q35 (TCG): the serial console must show the
# pre-DXE phase and the foundation's start-up steps. firmware.fd is built by
# the qemu-firmware target (./test builds it after both builds).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME qemu.boot-log
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/boot_log_test.py ${CMAKE_BINARY_DIR}/qemu/firmware.fd)
set_tests_properties(qemu.boot-log PROPERTIES TIMEOUT 300)

# The ud2 probe on QEMU: the foundation's exception dump on a real processor.
add_test(NAME qemu.exception-dump
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/exception_dump_test.py
                 ${CMAKE_BINARY_DIR}/qemu/firmware-ud2.fd)
set_tests_properties(qemu.exception-dump PROPERTIES TIMEOUT 300)
