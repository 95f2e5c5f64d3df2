# The gateway's 32-bit ARM processor, ARMv7 with hard float (Debian's armhf).
set(QUORVAN_TRIPLET arm-linux-gnueabihf)
set(QUORVAN_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
# GCC notes on every std::vector iterator that its argument passing changed
# in GCC 7.1; everything here is built by one compiler, so it is only noise.
# Traces walk the stack through every function, noexcept ones included; GCC
# otherwise marks a function that cannot throw as one the ARM unwinder cannot
# pass, and a trace would end there. (Elsewhere unwind tables are the default.)
set(QUORVAN_TARGET_OPTIONS -funwind-tables $<$<COMPILE_LANGUAGE:CXX>:-Wno-psabi>)
