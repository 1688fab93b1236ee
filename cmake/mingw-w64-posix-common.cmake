# Shared by the MinGW-w64 toolchain files, which set US_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first. The -posix compiler variant is the one whose C++
# library has std::thread and std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${US_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${US_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${US_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${US_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Windows test binaries run under Wine. scripts/lib/wine-env.sh sets up the prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# No runtime DLLs next to our programs: everything is linked in. Unused code is
# dropped and symbols stripped: the four tools travel inside UpdateSwitch.exe.
# (CMake would append its -O3 to a *_RELEASE_INIT value, so these are set outright.)
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags for Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags for Release builds")
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--gc-sections")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--gc-sections")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
