# Toolchain file: 64-bit Windows programs cross-built with Debian's MinGW-w64
# (the posix threads variant, whose libstdc++ has std::thread and std::mutex).
#
#   cmake -S . -B build/win --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<prefix holding a Windows libcurl and GoogleTest>
#
# scripts/windows-deps builds such a prefix. Every directory of
# CMAKE_PREFIX_PATH is searched as a root of its own, so Windows packages are
# found there and in the cross compiler's root, never among the build
# machine's Linux libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ORV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's MinGW zlib comes as libz.a and libz.dll.a; the static one keeps
# the programs free of a zlib1.dll to ship.
set(ZLIB_USE_STATIC_LIBS ON)
