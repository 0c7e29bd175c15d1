# Cross build for Debian armhf (arm-linux-gnueabihf) with Debian's own parts: the compiler of
# crossbuild-essential-armhf and the target's libraries from multiarch (PACKAGE:armhf).
# Target programs (tests, test discovery) run under qemu-user, called explicitly, so no
# binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Headers and libraries come from the multiarch directories of this machine's own root
# (/usr/include/arm-linux-gnueabihf, /usr/lib/arm-linux-gnueabihf), which the cross compiler and
# find_library (through CMAKE_LIBRARY_ARCHITECTURE) search already. pkg-config is the
# build machine's, pointed at the target's .pc files only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
