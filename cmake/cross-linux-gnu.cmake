# Cross build for one of the gateway's processors on a Debian machine with its
# architecture added (scripts/install-deps ARCH): the cross compiler, the
# target's libraries in their multiarch folders, and the host's code
# generators (protoc, grpc_cpp_plugin). A toolchain file per target sets
#
#   QUORVAN_TRIPLET       the GNU triplet (mipsel-linux-gnu)
#   QUORVAN_QEMU          the user-mode emulator that runs its programs
#   CMAKE_SYSTEM_PROCESSOR
#
# and includes this one.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QUORVAN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVAN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVAN_TRIPLET})

# Libraries, headers and package files are the target's; programs run during
# the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVAN_TRIPLET} /usr/lib/${QUORVAN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${QUORVAN_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# Test discovery and the tests run the target's programs under user-mode
# emulation. The loader and libraries come from the multiarch folders of the
# host's root: with the cross folder as root, the cross loader meets the
# multiarch libc and threads never start.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVAN_QEMU} -L /)
