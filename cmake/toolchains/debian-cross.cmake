# Cross build with one of Debian's cross compilers (package g++-<triple>),
# whose libraries and headers live under /usr/<triple>. Expects
# WS2811_CROSS_TRIPLE, WS2811_CROSS_PROCESSOR and WS2811_CROSS_QEMU.
#
# When the matching qemu-user program is installed it becomes the
# emulator through which CTest, test discovery and try_run start target
# programs; without it the build still works, but nothing built can run.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${WS2811_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${WS2811_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WS2811_CROSS_TRIPLE}-g++)

set(WS2811_CROSS_SYSROOT /usr/${WS2811_CROSS_TRIPLE})
# The cross toolchain's own libraries, then Debian's multiarch packages of
# the target's architecture (libsystemd-dev:armhf, say), which live in
# /usr/lib/<triple> and their pkg-config files with them.
set(CMAKE_FIND_ROOT_PATH ${WS2811_CROSS_SYSROOT} /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${WS2811_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(WS2811_QEMU ${WS2811_CROSS_QEMU})
if(WS2811_QEMU)
  # The target's dynamic loader and libraries are Debian's multiarch
  # packages of its architecture (libc6:armhf, libstdc++6:armhf and those
  # of libsystemd-dev:armhf), in /lib and /usr/lib/<triple> as on the
  # board: one loader and one libc. (With the cross toolchain's folder as
  # qemu's prefix, its older loader would meet the multiarch libc.)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WS2811_QEMU})
endif()

# Debian's multiarch library folder for an install into /usr, as
# GNUInstallDirs chooses in a native build on the board but not in a
# cross build: the board's packages need it.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CMAKE_INSTALL_LIBDIR lib/${WS2811_CROSS_TRIPLE} CACHE PATH "Object code libraries (lib)")
endif()
