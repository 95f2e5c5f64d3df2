# The gateway's 32-bit little-endian MIPS processor (Debian's mipsel).
set(QUORVAN_TRIPLET mipsel-linux-gnu)
set(QUORVAN_QEMU qemu-mipsel)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
