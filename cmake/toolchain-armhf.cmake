# Cross build for the device: 32-bit ARM, hard-float (Debian armhf, arm-linux-gnueabihf),
# with the compiler of crossbuild-essential-armhf and the :armhf -dev packages installed
# next to the host's own through Debian multiarch. scripts/cross-armhf installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(OX_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${OX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OX_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${OX_CROSS_TRIPLET}-strip CACHE FILEPATH "strip for the target")

# Multiarch: the target's libraries live in /usr/lib/arm-linux-gnueabihf of the host's own
# root and the architecture-independent headers in /usr/include, so the root is the host's.
# Programs are taken from the host; libraries, headers and packages only from the target.
set(CMAKE_FIND_ROOT_PATH /usr/${OX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must answer with the target's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${OX_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# GCC notes every function taking certain structs by value that their passing changed in
# GCC 7.1 on ARM; everything here is built by one compiler, so the note says nothing.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
