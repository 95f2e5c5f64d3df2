# Cross build for the gateway's 64-bit ARM processor on a Debian machine with
# the arm64 architecture added (scripts/install-deps arm64): the cross
# compiler, the :arm64 libraries in their multiarch folders, and the host's
# code generators (protoc, grpc_cpp_plugin).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and package files are the target's; programs run during
# the build are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# Test discovery and the tests run the target's programs under user-mode
# emulation. The loader and libraries come from the multiarch folders of the
# host's root: with the cross folder as root, the cross loader meets the
# multiarch libc and threads never start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
