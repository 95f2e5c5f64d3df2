# The gateway's 64-bit ARM processor (Debian's arm64).
set(QUORVAN_TRIPLET aarch64-linux-gnu)
set(QUORVAN_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
