# The library folder of an installation follows the prefix it goes into, by
# the rule GNUInstallDirs applies to the configured prefix: on Debian the
# multiarch folder (lib/x86_64-linux-gnu) under /usr, as the .deb has it, and
# lib under any other prefix. `cmake --install --prefix` and CPack name the
# prefix only at install time, so the choice is made then: install rules name
# the folder ${PCX_LIBDIR}, which the install script's first rule sets, with
# PCX_BIN_TO_LIB (the folder as seen from bin/). A CMAKE_INSTALL_LIBDIR given
# by hand holds under every prefix.
#   PCX_LIBDIR_USR    the library folder under /usr
#   PCX_LIBDIR_OTHER  under any other prefix
#   PCX_LIBDIRS       both, once each
include(GNUInstallDirs)

set(PCX_LIBDIR_USR ${CMAKE_INSTALL_LIBDIR})
set(PCX_LIBDIR_OTHER ${CMAKE_INSTALL_LIBDIR})
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(multiarch lib/${CMAKE_LIBRARY_ARCHITECTURE})
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(configured_default ${multiarch})
  else()
    set(configured_default lib)
  endif()
  if(CMAKE_INSTALL_LIBDIR STREQUAL configured_default)
    set(PCX_LIBDIR_USR ${multiarch})
    set(PCX_LIBDIR_OTHER lib)
  endif()
endif()
set(PCX_LIBDIRS ${PCX_LIBDIR_USR} ${PCX_LIBDIR_OTHER})
list(REMOVE_DUPLICATES PCX_LIBDIRS)

# pcx_relative_path(VAR FROM TO): TO as seen from FROM, both below the prefix.
function(pcx_relative_path var from to)
  file(RELATIVE_PATH relative /prefix/${from} /prefix/${to})
  string(REGEX REPLACE "/$" "" relative "${relative}")
  if(relative STREQUAL "")
    set(relative .)
  endif()
  set(${var} ${relative} PARENT_SCOPE)
endfunction()

pcx_relative_path(PCX_BIN_TO_LIB_USR ${CMAKE_INSTALL_BINDIR} ${PCX_LIBDIR_USR})
pcx_relative_path(PCX_BIN_TO_LIB_OTHER ${CMAKE_INSTALL_BINDIR} ${PCX_LIBDIR_OTHER})
install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?\$\")
  set(PCX_LIBDIR \"${PCX_LIBDIR_USR}\")
  set(PCX_BIN_TO_LIB \"${PCX_BIN_TO_LIB_USR}\")
else()
  set(PCX_LIBDIR \"${PCX_LIBDIR_OTHER}\")
  set(PCX_BIN_TO_LIB \"${PCX_BIN_TO_LIB_OTHER}\")
endif()")
