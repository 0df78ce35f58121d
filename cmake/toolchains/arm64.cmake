# 64-bit ARM (Raspberry Pi OS arm64): cmake --toolchain cmake/toolchains/arm64.cmake
set(WS2811_CROSS_TRIPLE aarch64-linux-gnu)
set(WS2811_CROSS_PROCESSOR aarch64)
set(WS2811_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
