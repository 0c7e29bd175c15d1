# Cross build for Debian arm64 (aarch64-linux-gnu) with Debian's own parts: the compiler of
# crossbuild-essential-arm64 and the target's libraries from multiarch (PACKAGE:arm64).
# Target programs (tests, test discovery) run under qemu-user, called explicitly, so no
# binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and libraries come from the multiarch directories of this machine's own root
# (/usr/include/aarch64-linux-gnu, /usr/lib/aarch64-linux-gnu), which the cross compiler and
# find_library (through CMAKE_LIBRARY_ARCHITECTURE) search already. pkg-config is the
# build machine's, pointed at the target's .pc files only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
