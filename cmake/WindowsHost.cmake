# Windows side of the picture library (picture/), which the reference host
# and pcxtool use: Debian ships no libpng for mingw-w64, so PNG files go
# through the library's own PNG code on zlib (libz-mingw-w64-dev), linked in
# statically like the rest of the runtime.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB)
if(NOT ZLIB_FOUND)
  message(FATAL_ERROR "zlib for mingw-w64 not found (apt-get install libz-mingw-w64-dev)")
endif()
set(PICTURE_PNG_SOURCE PngFiles_zlib.cpp)
set(PICTURE_PNG_LIBRARY ZLIB::ZLIB)
