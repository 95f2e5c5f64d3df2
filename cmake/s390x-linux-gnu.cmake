# A big-endian 64-bit processor that Debian supports in full (s390x): no
# gateway runs it, but the byte-order-specific code meets its other order here.
set(QUORVAN_TRIPLET s390x-linux-gnu)
set(QUORVAN_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
