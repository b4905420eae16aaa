# GoogleTest for the Windows cross build: Debian's libgtest-dev holds Linux
# libraries only, so GoogleTest is built here from the sources that Debian's
# googletest package ships.
set(PCX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${PCX_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${PCX_GTEST_SOURCE_DIR} (apt-get install googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PCX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(target gtest gtest_main)
  # GoogleTest's own warnings are not ours to fix.
  target_compile_options(${target} PRIVATE -w)
  if(NOT TARGET GTest::${target})
    add_library(GTest::${target} ALIAS ${target})
  endif()
endforeach()
# Listing the tests runs each program under Wine; do it when CTest starts
# rather than at build time, so that building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Test programs written against libpng itself (to make or check PNG files
# independently of the host) cannot be built: Debian has no libpng for
# mingw-w64. Each such program is replaced by one test that CTest reports as
# skipped, under the name PROGRAM.NeedsLibpng.
function(pcx_windows_skip_unbuildable source name skipped)
  file(READ ${source} text)
  if(text MATCHES "#include <png.h>")
    add_test(NAME ${name}.NeedsLibpng
             COMMAND sh -c "echo '${name} uses libpng, which the Windows build lacks'; exit 77")
    set_tests_properties(${name}.NeedsLibpng PROPERTIES SKIP_RETURN_CODE 77)
    set(${skipped} TRUE PARENT_SCOPE)
  else()
    set(${skipped} FALSE PARENT_SCOPE)
  endif()
endfunction()
