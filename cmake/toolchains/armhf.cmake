# 32-bit ARM (Raspberry Pi OS armhf): cmake --toolchain cmake/toolchains/armhf.cmake
set(WS2811_CROSS_TRIPLE arm-linux-gnueabihf)
set(WS2811_CROSS_PROCESSOR arm)
set(WS2811_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes each argument it has passed differently since GCC 7.1; the
# program and the system's libraries are all built by later compilers.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
