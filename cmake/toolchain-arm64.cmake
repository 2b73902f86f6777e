# Cross build for 64-bit ARM (Raspberry Pi OS / Debian arm64) with Debian's
# crossbuild-essential-arm64 and the :arm64 -dev packages installed through
# multiarch (scripts/cross-arm64.sh installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the arm64 libraries live in /usr/lib/aarch64-linux-gnu (found
# through CMAKE_LIBRARY_ARCHITECTURE), the headers are shared in /usr/include,
# and the cross libc sits in /usr/aarch64-linux-gnu. Programs always come from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Without this FindCURL asks pkg-config and gets the amd64 libcurl.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery, ctest and the build-time completion scripts run arm64
# programs through user-mode qemu. binfmt_misc is not relied on, and no -L:
# the multiarch loader in /lib is the one that matches the multiarch libc.
find_program(YORV_QEMU_AARCH64 qemu-aarch64-static)
if(YORV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${YORV_QEMU_AARCH64})
endif()
