# Freestanding x86-64 UEFI images: clang targeting the Windows object format,
# linked by lld-link into PE32+ with base relocations.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FW_FIRMWARE ON CACHE BOOL "Firmware build" FORCE)

find_program(FW_CLANG clang REQUIRED)
find_program(FW_CLANGXX clang++ REQUIRED)
find_program(FW_LLD_LINK lld-link REQUIRED)
find_program(FW_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(FW_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(FW_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)

set(CMAKE_C_COMPILER ${FW_CLANG})
set(CMAKE_CXX_COMPILER ${FW_CLANGXX})
set(CMAKE_ASM_COMPILER ${FW_CLANG})
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_ASM_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_AR ${FW_LLVM_AR})
set(CMAKE_RANLIB ${FW_LLVM_RANLIB})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FW_FREESTANDING_FLAGS
    "--target=x86_64-unknown-windows -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone -mno-stack-arg-probe -fno-stack-protector -fno-builtin -fno-asynchronous-unwind-tables -mcmodel=small")
set(CMAKE_C_FLAGS_INIT "${FW_FREESTANDING_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FW_FREESTANDING_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "")

set(CMAKE_C_LINK_EXECUTABLE "${FW_LLD_LINK} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "${FW_LLD_LINK} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_EXECUTABLE_SUFFIX ".efi")
