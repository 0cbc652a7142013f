# Fails unless IMAGE is a PE32+ x86-64 image for subsystem 11 with base
# relocations.
execute_process(COMMAND ${READOBJ} --file-headers ${IMAGE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-readobj could not read ${IMAGE}")
endif()
foreach(expect "Machine: IMAGE_FILE_MACHINE_AMD64" "Magic: 0x20B" "Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \\(0xB\\)"
               "IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE")
  if(NOT out MATCHES "${expect}")
    message(FATAL_ERROR "${IMAGE}: expected '${expect}' in the file headers:\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "BaseRelocationTableRVA: 0x[1-9A-F]")
  message(FATAL_ERROR "${IMAGE}: no base relocation directory:\n${out}")
endif()
message(STATUS "${IMAGE}: PE32+, AMD64, subsystem 11, base relocations present")
