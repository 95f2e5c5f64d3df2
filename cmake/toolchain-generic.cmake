# Cross build with a firmware team's own toolchain and target root, on any
# build machine (docs/cross.md: your own toolchain). The integrator names
#
#   CMAKE_SYSROOT          the target's root: its headers, libraries and
#                          CMake and pkg-config package files
#   QUORVAN_CROSS_PREFIX   what precedes gcc and g++ in the compiler's names,
#                          a folder included: /opt/tc/bin/arm-linux-gnueabihf-
#   CMAKE_SYSTEM_PROCESSOR optional; the compiler's machine by default
#
# cmake --preset shipped --toolchain cmake/toolchain-generic.cmake \
#   -DCMAKE_SYSROOT=... -DQUORVAN_CROSS_PREFIX=...
# Nothing here knows a distribution's folder layout: the compiler and CMake
# find the libraries below the root where the compiler itself looks.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT DEFINED QUORVAN_CROSS_PREFIX)
  message(FATAL_ERROR "toolchain-generic.cmake: set QUORVAN_CROSS_PREFIX, e.g. "
                      "-DQUORVAN_CROSS_PREFIX=/opt/tc/bin/arm-linux-gnueabihf-")
endif()
if(NOT CMAKE_SYSROOT OR NOT IS_DIRECTORY "${CMAKE_SYSROOT}")
  message(FATAL_ERROR "toolchain-generic.cmake: set CMAKE_SYSROOT to the target's root folder "
                      "(got \"${CMAKE_SYSROOT}\")")
endif()
# The test compilations CMake makes read this file again and need both.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVAN_CROSS_PREFIX)

set(CMAKE_C_COMPILER ${QUORVAN_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUORVAN_CROSS_PREFIX}g++)
if(NOT CMAKE_SYSTEM_PROCESSOR)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpmachine OUTPUT_VARIABLE machine
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT machine)
    message(FATAL_ERROR "toolchain-generic.cmake: ${CMAKE_C_COMPILER} does not run")
  endif()
  string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${machine}")
endif()

# Headers, libraries and packages only from the target's root; programs
# (protoc, nanopb's generator, the compiler cache) only from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The library finders ask pkg-config where it is found: it must answer from
# the target's root, never from the build machine's own files.
file(GLOB pc_dirs LIST_DIRECTORIES true ${CMAKE_SYSROOT}/usr/lib/pkgconfig
     ${CMAKE_SYSROOT}/usr/lib/*/pkgconfig ${CMAKE_SYSROOT}/usr/share/pkgconfig
     ${CMAKE_SYSROOT}/lib/pkgconfig)
list(JOIN pc_dirs ":" pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${pc_path}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# Traces walk the stack through every function, noexcept ones included; on
# ARM GCC otherwise marks a function that cannot throw as one the unwinder
# cannot pass (elsewhere unwind tables are the default). GCC's notes that
# argument passing changed in GCC 7.1 are noise: one compiler builds all.
set(QUORVAN_TARGET_OPTIONS -funwind-tables $<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
