# What `cmake --install` adds to the targets' own install rules (the CMake
# package and the pkg-config file), and the Debian packages that CPack
# makes of the three install components:
#   runtime      the shared library                      libws2811-1
#   development  header, static library, CMake package,  libws2811-dev
#                pkg-config file
#   tools        the demo, ledemu and its preload, the    ws2811-tools
#                network node ws2811d with its unit and
#                example, the Python package, man pages
# Everything installed is relocatable: the package files find the library
# relative to their own place, and ledemu finds its preload and the demo
# relative to its own.
include(CMakePackageConfigHelpers)

set(WS2811_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ws2811)
install(EXPORT ws2811Targets NAMESPACE ws2811:: DESTINATION ${WS2811_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/packaging/ws2811Config.cmake.in
  ${PROJECT_BINARY_DIR}/ws2811Config.cmake INSTALL_DESTINATION ${WS2811_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ws2811ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ws2811Config.cmake ${PROJECT_BINARY_DIR}/ws2811ConfigVersion.cmake
  DESTINATION ${WS2811_CMAKE_DIR} COMPONENT development)

# ws2811.pc names its folders from its own place (${pcfiledir}), so it
# stays right under any prefix given at install time.
function(ws2811_pc_dir dir out)
  if(IS_ABSOLUTE ${dir})
    set(${out} ${dir} PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix ${pc_to_prefix})
ws2811_pc_dir(${CMAKE_INSTALL_LIBDIR} pc_libdir)
ws2811_pc_dir(${CMAKE_INSTALL_INCLUDEDIR} pc_includedir)
# Under a prefix of the user's own the loader does not look for the
# library: a program linked with the file's flags names its folder as its
# run path, so it runs without LD_LIBRARY_PATH. The system prefixes need
# none, and Debian's packages must carry none.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(pc_runpath "")
else()
  set(pc_runpath " -Wl,-rpath,\${libdir}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/ws2811.pc.in ${PROJECT_BINARY_DIR}/ws2811.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ws2811.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# A static library keeps its debug information through CMake's stripping
# (which must leave its symbol table); where the install strips, it loses
# that too, and with it the build tree's paths.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:ws2811_static>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT development)

# Debian packages: cpack -G DEB in the build folder. Debian's layout wants
# the build configured with CMAKE_INSTALL_PREFIX=/usr (the package
# presets do that), so that the library lands in the multiarch folder.
set(WS2811_PACKAGE_MAINTAINER "ws2811 developers <ws2811@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ws2811)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WS2811_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

get_target_property(CPACK_WS2811_SOVERSION ws2811 SOVERSION)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libws2811-${CPACK_WS2811_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg runs ldconfig once for all packages through its trigger. The
# shlibs file tells dpkg-shlibdeps of programs built against the library
# which package to depend on (CPack's own would also complain of the
# launcher's preload library, which has no soname).
set(runtime_shlibs ${PROJECT_BINARY_DIR}/packaging/runtime/shlibs)
file(WRITE ${runtime_shlibs}
  "libws2811 ${CPACK_WS2811_SOVERSION} ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/packaging/triggers ${runtime_shlibs})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "driver for WS2811-type addressable LED chains on the Raspberry Pi
The library turns arrays of colours into the pulse code of WS2811,
WS2812, WS2812B and SK6812 LED chips and shifts it out of a GPIO pin of a
Raspberry Pi 1, 2 or 3 with the PWM or PCM serialiser fed by DMA, or with
the SPI controller.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libws2811-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "driver for WS2811-type LED chains on the Raspberry Pi (development files)
The header ws2811.h (C11 and C++), the static library, the CMake package
(find_package(ws2811): ws2811::ws2811 and ws2811::ws2811_static) and the
pkg-config file ws2811.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ws2811-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(tools_description "LED matrix demo, emulated Raspberry Pi and network pixel node for ws2811
ws2811-matrix animates a matrix of LEDs wired as one chain. ledemu runs a
program that uses the driver on an emulated board and shows its LEDs in
the terminal, so programs can be tried on any Linux machine.")
if(WS2811_DAEMON)
  string(APPEND tools_description "
ws2811d is a network pixel node: E1.31 (sACN), Art-Net and DDP into one
or two LED chains, with its systemd unit and an example configuration.")
endif()
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${tools_description}
Also the Python package ws2811 over the shared library, and the tools'
manual pages.")
if(EXISTS ${PROJECT_SOURCE_DIR}/python)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS python3)
endif()
# The network node's account and configuration folder.
if(WS2811_DAEMON)
  list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS adduser)
  # The node's sequence files: zstd and zlib (dpkg-shlibdeps finds them too).
  list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS libzstd1 zlib1g)
  list(JOIN CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", " CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/packaging/tools/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# Dependencies from dpkg-shlibdeps. It finds the driver in this build
# (ws2811-tools links it), and for a cross build the target's libraries
# in the cross toolchain's folder; see packaging/debian-prebuild.cmake.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
if(CMAKE_CROSSCOMPILING)
  set(sysroot ${CMAKE_SYSROOT})
  if(DEFINED WS2811_CROSS_SYSROOT)
    set(sysroot ${WS2811_CROSS_SYSROOT})
  endif()
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${sysroot}/lib)
  # The target's Debian architecture (armhf, arm64) from dpkg-dev; without
  # it the build works, and packaging says what is missing.
  set(CPACK_WS2811_CROSS_BUILD ON)
  find_program(WS2811_DPKG_ARCHITECTURE dpkg-architecture)
  if(WS2811_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${WS2811_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
    set(CPACK_WS2811_CROSS_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  endif()
endif()

# Each package's copyright and changelog, and dpkg-shlibdeps' shlibs.local.
set(CPACK_WS2811_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/packaging/copyright)
string(TIMESTAMP CPACK_WS2811_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/debian-prebuild.cmake)

include(CPack)
