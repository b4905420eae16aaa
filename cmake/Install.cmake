# What `cmake --install` puts where, and the Debian package CPack makes of it.
# Every installed target is named here; a new library joins by adding it to
# PCX_INSTALLED_LIBRARIES (and its public headers to PCX_HOST_HEADERS or a list
# of its own).
#
#   lib/       (the library folder: lib/x86_64-linux-gnu under /usr on Debian,
#              cmake/LibraryFolder.cmake) libpcxflt.so.1 (the filter), libimgkernel.so.1 (the kernel
#              stand-in), libpcxhost.so.1 (the reference host), libpcxdoc.so.1
#              (the C interface), libpcxpicture.so.1 (the picture library),
#              pcxflt/pcxtiff.so, pcxjpeg.so, pcxwebp.so, pcxgif.so, pcxpdf.so
#              (the format modules, each opened when a file of its format is
#              met), python3.X/dist-packages/pcxflt (the Python
#              package, python/CMakeLists.txt), pkg-config
#              files, the CMake package (find_package(pcxflt): pcxflt::...)
#   bin/       pcxtool, RUNPATH $ORIGIN/../lib: the prefix may be moved
#   include/   pcxflt.h, pcxdoc.h, imgkernel/ (kernel.h, kernel_control.h), pcxhost/
#   share/     the man page pcxtool.1 (help2man over `pcxtool --help all`),
#              bash and zsh completion, LICENSE and the licences of what the
#              package links
# lib/ is the library folder, PCX_LIBDIR at install time: lib/x86_64-linux-gnu
# under /usr on Debian (cmake/LibraryFolder.cmake).
include(CMakePackageConfigHelpers)

set(PCX_INSTALLED_LIBRARIES pcxflt imgkernel pcxhost)
# The picture library: shared beside the others on Linux (the format modules
# link it), inside the static host on Windows (picture/CMakeLists.txt).
get_target_property(PCX_PICTURE_TYPE pcxpicture TYPE)
if(PCX_PICTURE_TYPE STREQUAL "SHARED_LIBRARY")
  list(APPEND PCX_INSTALLED_LIBRARIES pcxpicture)
endif()
# The C interface for applications (host/CMakeLists.txt; not in the Windows build).
if(TARGET pcxdoc)
  list(APPEND PCX_INSTALLED_LIBRARIES pcxdoc)
endif()
# Headers of the host library: these and whatever they include from the
# project's folders.
set(PCX_HOST_HEADERS Host.h ResultCodes.h)
set(PCX_HOST_HEADER_FOLDERS ${PROJECT_SOURCE_DIR}/host ${PROJECT_SOURCE_DIR}/picture)
set(PCX_KERNEL_HEADERS ${PROJECT_SOURCE_DIR}/kernel/kernel.h ${PROJECT_SOURCE_DIR}/kernel/kernel_control.h)


if(NOT WIN32)
  set(versioned ${PCX_INSTALLED_LIBRARIES})
  if(NOT PCX_KERNEL_LIBRARY STREQUAL PCX_KERNEL_LIBRARY_DEFAULT)
    list(REMOVE_ITEM versioned imgkernel)  # named after the host's kernel (kernel/CMakeLists.txt)
  endif()
  set_target_properties(${versioned} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # Each library finds its neighbours in its own folder, pcxtool in the
  # library folder beside its own: a prefix can be moved as a whole. They are
  # linked with these RUNPATHs: a build folder's RUNPATH that CMake rewrites on
  # install ends in an empty entry (room for the new one), and the loader
  # reads an empty entry as the current folder. In the build folder pcxtool
  # lies beside the libraries ($ORIGIN, repeated to leave room), installed it
  # gets its own RUNPATH.
  set_target_properties(${PCX_INSTALLED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  set(tool_build_rpath "$ORIGIN")
  set(installed_length 0)
  foreach(relative ${PCX_BIN_TO_LIB_USR} ${PCX_BIN_TO_LIB_OTHER})
    string(LENGTH "$ORIGIN/${relative}" length)
    if(length GREATER installed_length)
      set(installed_length ${length})
    endif()
  endforeach()
  string(LENGTH "${tool_build_rpath}" build_length)
  while(build_length LESS installed_length)
    string(APPEND tool_build_rpath ":$ORIGIN")
    string(LENGTH "${tool_build_rpath}" build_length)
  endwhile()
  set_target_properties(pcxtool PROPERTIES INSTALL_RPATH "${tool_build_rpath}" BUILD_WITH_INSTALL_RPATH ON)
  # Where an installed pcxtool finds the filter, from its own folder, when
  # the host library's folder holds none (FilterLibrary.cpp looks there first,
  # and that folder is the library folder of every installation).
  target_compile_definitions(
    pcxtool PRIVATE "PCXTOOL_INSTALLED_FILTER=\"${PCX_BIN_TO_LIB_OTHER}/$<TARGET_SONAME_FILE_NAME:pcxflt>\"")
endif()

# The build tree's include folders and link dependencies stay as they are; the
# installed targets get the installed include folders, and a shared library
# no longer hands its own dependencies (libpng, threads) to its users.
function(pcx_installed_interface target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface)
  if(dirs)
    foreach(dir IN LISTS dirs)
      if(dir MATCHES "^\\$<")
        list(APPEND interface "${dir}")
      else()
        list(APPEND interface "$<BUILD_INTERFACE:${dir}>")
      endif()
    endforeach()
  endif()
  foreach(dir IN LISTS ARGN)
    list(APPEND interface "$<INSTALL_INTERFACE:${dir}>")
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface}")

  get_target_property(type ${target} TYPE)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(type STREQUAL "SHARED_LIBRARY" AND links)
    set(kept)
    foreach(link IN LISTS links)
      # Imported targets (PNG::PNG) are not seen from here: a name with :: is one.
      if((TARGET ${link} OR link MATCHES "::") AND NOT link IN_LIST PCX_EXPORTED_TARGETS)
        list(APPEND kept "$<BUILD_INTERFACE:${link}>")
      else()
        list(APPEND kept "${link}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${kept}")
  endif()
endfunction()

set(PCX_EXPORTED_TARGETS ${PCX_INSTALLED_LIBRARIES} imgkernel_headers)
set(PCX_INCLUDE ${CMAKE_INSTALL_INCLUDEDIR})
# The host hands the picture library on to its users: the shared one beside
# it, or (the Windows build) the static one with the static host.
if(NOT pcxpicture IN_LIST PCX_EXPORTED_TARGETS)
  list(APPEND PCX_EXPORTED_TARGETS pcxpicture)
endif()
pcx_installed_interface(pcxpicture ${PCX_INCLUDE}/pcxhost)
pcx_installed_interface(imgkernel_headers ${PCX_INCLUDE} ${PCX_INCLUDE}/imgkernel)
pcx_installed_interface(imgkernel)
pcx_installed_interface(pcxflt ${PCX_INCLUDE})
pcx_installed_interface(pcxhost ${PCX_INCLUDE}/pcxhost)
if(TARGET pcxdoc)
  pcx_installed_interface(pcxdoc ${PCX_INCLUDE})
endif()
set_target_properties(imgkernel_headers PROPERTIES EXPORT_NAME kernel_headers)
# The host's headers are C++20.
target_compile_features(pcxhost INTERFACE cxx_std_20)

install(TARGETS ${PCX_EXPORTED_TARGETS}
        EXPORT pcxfltTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION "\${PCX_LIBDIR}" NAMELINK_SKIP
        ARCHIVE DESTINATION "\${PCX_LIBDIR}")
# The unversioned names, for linking, once more without the libraries.
if(NOT WIN32)
  install(TARGETS ${PCX_INSTALLED_LIBRARIES} LIBRARY DESTINATION "\${PCX_LIBDIR}" NAMELINK_ONLY)
endif()
install(TARGETS pcxtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  set(tool_rpath_code [[file(RPATH_SET FILE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/pcxtool"
                   NEW_RPATH "$ORIGIN/${PCX_BIN_TO_LIB}")]])
  string(CONFIGURE "${tool_rpath_code}" tool_rpath_code @ONLY)
  install(CODE "${tool_rpath_code}")
endif()
if(PCX_FORMAT_MODULES)
  install(TARGETS ${PCX_FORMAT_MODULES} LIBRARY DESTINATION "\${PCX_LIBDIR}/${PCX_MODULE_FOLDER}")
endif()

# Headers.
install(FILES ${PROJECT_SOURCE_DIR}/include/pcxflt.h DESTINATION ${PCX_INCLUDE})
if(TARGET pcxdoc)
  install(FILES ${PROJECT_SOURCE_DIR}/include/pcxdoc.h DESTINATION ${PCX_INCLUDE})
endif()
install(FILES ${PCX_KERNEL_HEADERS} DESTINATION ${PCX_INCLUDE}/imgkernel)
# The host's headers with every header of the project's folders they include.
set(pending ${PCX_HOST_HEADERS})
set(host_headers)
while(pending)
  list(POP_FRONT pending name)
  set(found)
  foreach(folder IN LISTS PCX_HOST_HEADER_FOLDERS)
    if(NOT found AND EXISTS ${folder}/${name})
      set(found ${folder}/${name})
    endif()
  endforeach()
  if(NOT found OR found IN_LIST host_headers)
    continue()  # pcxflt.h and the standard headers are not the host's
  endif()
  list(APPEND host_headers ${found})
  file(STRINGS ${found} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND pending ${included})
  endforeach()
endwhile()
install(FILES ${host_headers} DESTINATION ${PCX_INCLUDE}/pcxhost)

# CMake package: find_package(pcxflt) gives pcxflt::pcxflt, pcxflt::imgkernel,
# pcxflt::kernel_headers and pcxflt::pcxhost. It lies in the library folder,
# which the export names ${PCX_LIBDIR}: once installed, its files are given
# that folder's name and the prefix is found that many folders up.
set(PCX_CMAKE_DIR "\${PCX_LIBDIR}/cmake/pcxflt")
install(EXPORT pcxfltTargets NAMESPACE pcxflt:: DESTINATION "${PCX_CMAKE_DIR}")
install(CODE [[
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${PCX_LIBDIR}/cmake/pcxflt")
string(REGEX MATCHALL "/" extra_levels "${PCX_LIBDIR}")
set(first "get_filename_component(_IMPORT_PREFIX \"\${CMAKE_CURRENT_LIST_FILE}\" PATH)\n")
set(up "get_filename_component(_IMPORT_PREFIX \"\${_IMPORT_PREFIX}\" PATH)\n")
list(LENGTH extra_levels extra_levels)
string(REPEAT "${up}" ${extra_levels} extra_ups)
file(GLOB exported "${folder}/pcxfltTargets*.cmake")
foreach(file IN LISTS exported)
  file(READ "${file}" text)
  string(REPLACE "\\\${PCX_LIBDIR}" "${PCX_LIBDIR}" text "${text}")
  if(file MATCHES "/pcxfltTargets\\.cmake$")
    string(FIND "${text}" "${first}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${file}: no _IMPORT_PREFIX computation to extend")
    endif()
    string(REPLACE "${first}" "${first}${extra_ups}" text "${text}")
  endif()
  if(text MATCHES "PCX_LIBDIR")
    message(FATAL_ERROR "${file}: the library folder is still unnamed")
  endif()
  file(WRITE "${file}" "${text}")
endforeach()
]])
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/pcxfltConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)

# pkg-config: pcxflt (the filter and the kernel, for C) and pcxhost (C++).
# The prefix is found from the .pc file's own place, so a moved prefix works.
set(PCX_PKGCONFIG_FILES pcxflt pcxhost)
if(TARGET pcxdoc)
  list(APPEND PCX_PKGCONFIG_FILES pcxdoc)
endif()
# The files that name the library folder, made for each folder an
# installation may have (packaging/FOLDER/) and installed for the one it has.
function(pcx_library_folder_files libdir)
  set(CMAKE_INSTALL_LIBDIR ${libdir})
  pcx_relative_path(PCX_PKGCONFIG_TO_PREFIX ${libdir}/pkgconfig "")
  foreach(pc ${PCX_PKGCONFIG_FILES})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${libdir}/${pc}.pc @ONLY)
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pcxfltConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/packaging/${libdir}/pcxfltConfig.cmake
                                INSTALL_DESTINATION ${libdir}/cmake/pcxflt)
endfunction()
foreach(libdir ${PCX_LIBDIRS})
  pcx_library_folder_files(${libdir})
endforeach()
install(FILES "${CMAKE_BINARY_DIR}/packaging/\${PCX_LIBDIR}/pcxfltConfig.cmake"
              ${CMAKE_BINARY_DIR}/packaging/pcxfltConfigVersion.cmake DESTINATION "${PCX_CMAKE_DIR}")
foreach(pc ${PCX_PKGCONFIG_FILES})
  install(FILES "${CMAKE_BINARY_DIR}/packaging/\${PCX_LIBDIR}/${pc}.pc" DESTINATION "\${PCX_LIBDIR}/pkgconfig")
endforeach()

# The man page, made from the help text at build time so that the two agree.
# A cross build cannot run pcxtool; it goes without.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(PCX_HELP2MAN help2man)
  if(PCX_HELP2MAN)
    set(PCX_MAN_PAGE ${CMAKE_BINARY_DIR}/pcxtool.1)
    add_custom_command(
      OUTPUT ${PCX_MAN_PAGE}
      COMMAND ${PCX_HELP2MAN} --no-info --no-discard-stderr "--help-option=--help all" --version-option=--version
              "--name=convert, inspect and edit PCX and DCX files" --section=1 --source=pcxflt
              --output=${PCX_MAN_PAGE} $<TARGET_FILE:pcxtool>
      DEPENDS pcxtool
      COMMENT "Man page pcxtool.1 from pcxtool --help all")
    add_custom_command(
      OUTPUT ${PCX_MAN_PAGE}.gz
      COMMAND gzip -9nf -k ${PCX_MAN_PAGE}
      DEPENDS ${PCX_MAN_PAGE})
    add_custom_target(pcxtool_man ALL DEPENDS ${PCX_MAN_PAGE}.gz)
    install(FILES ${PCX_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(WARNING "help2man not found: no man page (scripts/setup-packages installs it)")
  endif()
endif()

# Shell completion, made at build time from pcxtool's command table
# (pcxtool --completion bash|zsh). zsh on Debian reads
# /usr/share/zsh/vendor-completions and PREFIX/share/zsh/site-functions for
# other prefixes. A cross build cannot run pcxtool; it goes without.
if(NOT CMAKE_CROSSCOMPILING)
  set(PCX_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
  add_custom_command(
    OUTPUT ${PCX_COMPLETION_DIR}/pcxtool ${PCX_COMPLETION_DIR}/_pcxtool
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PCX_COMPLETION_DIR}
    COMMAND $<TARGET_FILE:pcxtool> --completion bash > ${PCX_COMPLETION_DIR}/pcxtool
    COMMAND $<TARGET_FILE:pcxtool> --completion zsh > ${PCX_COMPLETION_DIR}/_pcxtool
    DEPENDS pcxtool
    COMMENT "bash and zsh completion from pcxtool's command table")
  add_custom_target(pcxtool_completion ALL DEPENDS ${PCX_COMPLETION_DIR}/pcxtool ${PCX_COMPLETION_DIR}/_pcxtool)
  install(FILES ${PCX_COMPLETION_DIR}/pcxtool DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  set(PCX_ZSH_FOLDER vendor-completions)
else()
  set(PCX_ZSH_FOLDER site-functions)
endif()")
  install(FILES ${PCX_COMPLETION_DIR}/_pcxtool DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/\${PCX_ZSH_FOLDER}")
endif()

# Licences: the project's own and those of what the package links.
set(PCX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/pcxflt)
set(PCX_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${PCX_CHANGELOG}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${PCX_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
add_custom_target(pcx_changelog ALL DEPENDS ${PCX_CHANGELOG})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-LICENSES.md
              ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PCX_CHANGELOG} DESTINATION ${PCX_DOC_DIR})
