# Cross build for a Debian architecture with Debian's own parts: the compiler of
# crossbuild-essential-ARCH and the target's libraries from multiarch (PACKAGE:ARCH). The
# toolchain file of each architecture sets CROSS_TRIPLET, CROSS_PROCESSOR and CROSS_QEMU, then
# includes this one. Target programs (tests, test discovery) run under qemu-user, called
# explicitly, so no binfmt registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

# Headers and libraries come from the multiarch directories of this machine's own root
# (/usr/include/TRIPLET, /usr/lib/TRIPLET), which the cross compiler and find_library (through
# CMAKE_LIBRARY_ARCHITECTURE) search already. pkg-config is the build machine's, pointed at the
# target's .pc files only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${CROSS_QEMU})
