# fw_add_hii_resource(<image> GUID <guid> [FORMS <file>...] [STRINGS <file>...])
#
# Compiles the readable HII sources (paths relative to the calling
# directory) into one package list with hiipack.
#  - firmware build: the list goes into <image>.efi as the resource of named
#    type "HII" (a .res linked by lld-link); the image loader finds it there.
#  - host build: the list is written to <binary dir>/<image>.hii; tests get
#    its path with fw_hii_package_file(<image> <var>) and a target
#    <image>_hii to depend on.
# Both builds run the same generator, so tests see the bytes the image carries.

if(FW_FIRMWARE)
  # The firmware build cross-compiles; the generator runs on the build
  # machine, so it is built as a host project of its own.
  include(ExternalProject)
  find_program(FW_HOST_CXX NAMES clang++ c++ REQUIRED)
  ExternalProject_Add(hiipack_host
    SOURCE_DIR ${FW_ROOT}/tools/hiipack
    BINARY_DIR ${CMAKE_BINARY_DIR}/hiipack-host
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FW_HOST_CXX} -DCMAKE_BUILD_TYPE=Release
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/hiipack-host/hiipack
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  set(FW_HIIPACK ${CMAKE_BINARY_DIR}/hiipack-host/hiipack)
  set(FW_HIIPACK_DEPENDS hiipack_host)
else()
  set(FW_HIIPACK $<TARGET_FILE:hiipack>)
  set(FW_HIIPACK_DEPENDS hiipack)
endif()

function(fw_add_hii_resource image)
  cmake_parse_arguments(HII "" "GUID" "FORMS;STRINGS" ${ARGN})
  if(NOT HII_GUID)
    message(FATAL_ERROR "fw_add_hii_resource(${image}): GUID is required")
  endif()
  set(args --guid ${HII_GUID})
  set(inputs)
  foreach(f ${HII_FORMS})
    get_filename_component(path ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args --forms ${path})
    list(APPEND inputs ${path})
  endforeach()
  foreach(f ${HII_STRINGS})
    get_filename_component(path ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args --strings ${path})
    list(APPEND inputs ${path})
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/hii/${image}.hii)
  set(res_file ${CMAKE_BINARY_DIR}/hii/${image}.res)
  add_custom_command(OUTPUT ${list_file} ${res_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/hii
    COMMAND ${FW_HIIPACK} ${args} -o ${list_file} --res ${res_file}
    DEPENDS ${inputs} ${FW_HIIPACK_DEPENDS}
    COMMENT "hiipack: HII package list of ${image}"
    VERBATIM)
  add_custom_target(${image}_hii DEPENDS ${list_file} ${res_file})
  set_property(GLOBAL PROPERTY FW_HII_FILE_${image} ${list_file})
  if(FW_FIRMWARE)
    set_source_files_properties(${res_file} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    target_sources(${image} PRIVATE ${res_file})
    add_dependencies(${image} ${image}_hii)
  endif()
endfunction()

# Path of the package list built for <image> (host and firmware builds).
function(fw_hii_package_file image var)
  get_property(path GLOBAL PROPERTY FW_HII_FILE_${image})
  set(${var} ${path} PARENT_SCOPE)
endfunction()
