# Windows side of the kernel stand-in: imgkernel.dll exports the operations by
# ordinal only (imgkernel.def), and imgkernel_ordinal is an import library made
# from the same table, through which the filter binds to whatever kernel the
# host provides by ordinal rather than by name. The import library names the
# DLL PCX_KERNEL_LIBRARY (default imgkernel.dll, the stand-in itself).
set(IMGKERNEL_DEF ${PROJECT_SOURCE_DIR}/kernel/imgkernel.def)
target_sources(imgkernel PRIVATE ${IMGKERNEL_DEF})
set_target_properties(imgkernel PROPERTIES PREFIX "" LINK_DEPENDS ${IMGKERNEL_DEF})

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()
set(IMGKERNEL_ORDINAL_LIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/libimgkernel_ordinal.a)
add_custom_command(
  OUTPUT ${IMGKERNEL_ORDINAL_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}
  COMMAND ${CMAKE_DLLTOOL} -m i386:x86-64 -d ${IMGKERNEL_DEF} -D ${PCX_KERNEL_LIBRARY} -l ${IMGKERNEL_ORDINAL_LIB}
  DEPENDS ${IMGKERNEL_DEF}
  COMMENT "Import library binding ${PCX_KERNEL_LIBRARY} by ordinal")
add_custom_target(imgkernel_ordinal_lib DEPENDS ${IMGKERNEL_ORDINAL_LIB})

add_library(imgkernel_ordinal INTERFACE)
add_dependencies(imgkernel_ordinal imgkernel_ordinal_lib)
target_link_libraries(imgkernel_ordinal INTERFACE imgkernel_headers ${IMGKERNEL_ORDINAL_LIB})
