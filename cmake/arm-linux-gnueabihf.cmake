# The gateway's 32-bit ARM processor, ARMv7 with hard float (Debian's armhf).
set(QUORVAN_TRIPLET arm-linux-gnueabihf)
set(QUORVAN_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
