# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which
# std::thread and std::mutex need). What the Windows programs link is looked for only in the
# mingw sysroot and in the prefixes given in HA_WINDOWS_PREFIXES (scripts/build-windows sets it
# to the dependency cache that scripts/build-windows-deps fills), never among Linux's libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

# Inherited by try_compile projects, which see no cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HA_WINDOWS_PREFIXES)
if(NOT HA_WINDOWS_PREFIXES AND DEFINED ENV{HA_WINDOWS_PREFIXES})
  set(HA_WINDOWS_PREFIXES "$ENV{HA_WINDOWS_PREFIXES}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${HA_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
