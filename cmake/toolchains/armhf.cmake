# 32-bit ARM (Raspberry Pi OS armhf): cmake --toolchain cmake/toolchains/armhf.cmake
set(WS2811_CROSS_TRIPLE arm-linux-gnueabihf)
set(WS2811_CROSS_PROCESSOR arm)
set(WS2811_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
