# Cross-build for 32-bit Windows, the programs we ship.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(US_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-posix-common.cmake)
