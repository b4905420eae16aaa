# CPack: a Debian package of everything cmake/Install.cmake installs.
#   cpack -G DEB --config build/CPackConfig.cmake     (in the build folder: cpack -G DEB)
set(CPACK_PACKAGE_NAME pcxflt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the pcxflt developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PCX and DCX image filter, its host library and pcxtool")
set(CPACK_PACKAGE_DESCRIPTION
    "pcxtool converts, inspects and edits PCX pictures and DCX files (up to 1023
PCX pages behind a page directory) through the PCX filter library, as an
imaging toolkit does. The package holds pcxtool, the filter libpcxflt, the
imaging kernel stand-in libimgkernel, the reference host library libpcxhost,
the picture library libpcxpicture with its format modules, the C interface
libpcxdoc, their headers, pkg-config files and CMake package, and the Python
package pcxflt with its Pillow plugin.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(PCX_DEB_MAINTAINER "pcxflt developers <pcxflt@example.org>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PCX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from dpkg-shlibdeps over the package's binaries; the package's
# own libraries are found in its staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package's interpreter (python/CMakeLists.txt names the versions).
if(PCX_PYTHON_DEB_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${PCX_PYTHON_DEB_DEPENDS}")
  # Pillow for the plugin, Dask's distributed for pcxflt.dask.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pil, python3-distributed")
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ldconfig runs through dpkg's trigger rather than from maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
# The Python package's byte code is compiled on install and removed with the
# package (py3compile, py3clean), so that a purge leaves no file behind. These
# scripts stand in for the ones CPack would write, which call ldconfig.
set(PCX_LINTIAN_OVERRIDES ${CMAKE_BINARY_DIR}/packaging/lintian-overrides)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in ${PCX_LINTIAN_OVERRIDES} @ONLY)
if(PCX_PYTHON_DEB_DEPENDS)
  foreach(script postinst prerm postrm)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/${script})
  endforeach()
else()
  file(APPEND ${PCX_LINTIAN_OVERRIDES} "# Without the Python package there are no maintainer scripts of the
# package's own, and CPack's run ldconfig as well as the trigger.
pcxflt: maintscript-calls-ldconfig [postinst]
pcxflt: maintscript-calls-ldconfig [postrm]
")
endif()
# What lintian is told is intended (cmake/debian/lintian-overrides.in), in the
# package alone: other prefixes get no lintian folder.
install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?\$\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" TYPE FILE
       RENAME pcxflt FILES \"${PCX_LINTIAN_OVERRIDES}\")
endif()")
set(CPACK_STRIP_FILES ON)

include(CPack)
