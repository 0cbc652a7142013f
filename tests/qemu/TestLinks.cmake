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

# The q35 CPU and timer drivers and the probes on QEMU: a timer event from
# the 8254's interrupts, the foundation's exception dump on a real processor.
add_test(NAME qemu.probes
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/probes_boot_test.py
                 ${CMAKE_BINARY_DIR}/qemu/firmware-probes.fd)
set_tests_properties(qemu.probes PROPERTIES TIMEOUT 300)

# Reset, power-off, Stall and the CMOS clock on QEMU: two boots, then QEMU exits.
add_test(NAME qemu.reset
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/reset_boot_test.py
                 ${CMAKE_BINARY_DIR}/qemu/firmware-reset.fd)
set_tests_properties(qemu.reset PROPERTIES TIMEOUT 300)

# The BDS on QEMU: the application in the volume is the boot option.
add_test(NAME qemu.bds
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/bds_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware-app.fd)
set_tests_properties(qemu.bds PROPERTIES TIMEOUT 300)

# Debian's GRUB on QEMU as the boot option: its configuration runs, `halt`
# powers off.
add_test(NAME qemu.grub
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/grub_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware-grub.fd)
set_tests_properties(qemu.grub PROPERTIES TIMEOUT 300)

# The goal: GRUB loads a Debian kernel from its memdisk; "Linux version ..."
# on the serial console after ExitBootServices.
add_test(NAME qemu.linux
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/linux_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware-linux.fd)
set_tests_properties(qemu.linux PROPERTIES TIMEOUT 300)

# GRUB's `reboot` brings the machine back into the firmware (a second boot).
add_test(NAME qemu.grub-reset
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/grub_reset_test.py
                 ${CMAKE_BINARY_DIR}/qemu/firmware-grub-reset.fd)
set_tests_properties(qemu.grub-reset PROPERTIES TIMEOUT 300)

# QEMU's standard VGA: the graphics output's modes, refusals and read-back
# from the probe application, and the probe's picture in QEMU's own
# screendump; then a boot without the card (no graphics output, BDS runs).
add_test(NAME qemu.gop
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/gop_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware-gop.fd)
set_tests_properties(qemu.gop PROPERTIES TIMEOUT 300)

# A fault's exception dump on QEMU is followed by the faulting function and
# source line from the image's debug file (the tests' Machine and ./run --qemu).
add_test(NAME qemu.fault-symbols
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/fault_symbols_test.py
                 ${CMAKE_BINARY_DIR}/qemu/firmware-ud2.fd)
set_tests_properties(qemu.fault-symbols PROPERTIES TIMEOUT 300)

# ./run --profile --qemu: the foundation's records read from the guest at
# power-off, through the host's table and chart.
add_test(NAME qemu.profile
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/profile_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware.fd
                 $<TARGET_FILE:qemu-profile-report> $<TARGET_FILE:fvbuild>)
set_tests_properties(qemu.profile PROPERTIES TIMEOUT 300)

# The two drivers' platform services on QEMU: the HII, browser, pop-up and
# UI engine stand-ins and both drivers running at the BDS; the Media
# Sanitization page through the setup front end on the serial console.
add_test(NAME qemu.services
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/services_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware.fd
                 ${CMAKE_BINARY_DIR}/qemu/firmware-setup.fd)
set_tests_properties(qemu.services PROPERTIES TIMEOUT 300)

# The recovery screens on QEMU's standard VGA: the download dialog against
# the host emulator's frame, the help page's QR code read by zbarimg.
add_test(NAME qemu.recovery
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/recovery_boot_test.py
                 ${CMAKE_BINARY_DIR}/qemu/firmware-recovery.fd $<TARGET_FILE:foundation-boot> $<TARGET_FILE:fvbuild>
                 ${FW_ROOT}/platform/host/platform.fvm ${FW_RECOVERY_SUPPORT_SITE})
set_tests_properties(qemu.recovery PROPERTIES TIMEOUT 300)

# The architectural protocols beyond CPU, timer and clock on QEMU: variables,
# the watchdog's reset and its status code, runtime variables and the
# virtual-address switch (firmware-arch.fd, the arch probe as boot option).
add_test(NAME qemu.arch
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/arch_boot_test.py ${CMAKE_BINARY_DIR}/qemu/firmware-arch.fd)
set_tests_properties(qemu.arch PROPERTIES TIMEOUT 300)
