# Run by CPack once the components are installed in their staging folders
# and before the Debian packages are made of them: adds what Debian asks
# of every package and prepares dpkg-shlibdeps.
#
# Each package gets /usr/share/doc/<package>/copyright and a changelog,
# its manual pages are compressed, and its files in /etc are marked as
# configuration files.
#
# dpkg-shlibdeps reads debian/shlibs.local in each staging folder (CPack
# runs it there, then removes debian/, so nothing of it is packaged):
# - libws2811 is not installed on this machine but in this build; the
#   tools link it and reach into its internals, so they want this very
#   version of it.
# - In a cross build the target's libraries are those of Debian's cross
#   toolchain (libc6-armhf-cross and so on). Their shlibs files name the
#   target's packages with an architecture qualifier (libc6:armhf), and
#   some of their symbols files name the cross package itself: neither
#   may stand in a package for the board. shlibs.local gives the board's
#   package names, without the qualifier, and takes precedence over both.
cmake_minimum_required(VERSION 3.25)

set(changelog "ws2811 (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${CPACK_WS2811_DATE}
")

set(shlibs "libws2811 ${CPACK_WS2811_SOVERSION} ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})\n")

if(CPACK_WS2811_CROSS_BUILD AND NOT CPACK_WS2811_CROSS_ARCHITECTURE)
  message(FATAL_ERROR "No Debian architecture for this cross build: install dpkg-dev "
    "(dpkg-architecture) and configure again")
endif()
if(CPACK_WS2811_CROSS_ARCHITECTURE)
  set(arch ${CPACK_WS2811_CROSS_ARCHITECTURE})
  set(ENV{DEB_HOST_ARCH} ${arch})
  execute_process(COMMAND dpkg-query -W -f=\${Package}\\n "*-${arch}-cross"
    OUTPUT_VARIABLE cross_packages COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" cross_packages "${cross_packages}")
  foreach(package IN LISTS cross_packages)
    execute_process(COMMAND dpkg-query --control-show ${package} shlibs
      OUTPUT_VARIABLE entries RESULT_VARIABLE no_shlibs ERROR_QUIET)
    if(no_shlibs)
      continue()
    endif()
    string(REPLACE ":${arch}" "" entries "${entries}")
    string(REPLACE "-${arch}-cross" "" entries "${entries}")
    string(APPEND shlibs "${entries}")
  endforeach()
endif()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component})
  set(doc ${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  configure_file(${CPACK_WS2811_COPYRIGHT} ${doc}/copyright COPYONLY)
  file(WRITE ${doc}/changelog "${changelog}")
  execute_process(COMMAND gzip -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB man_pages ${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/man/man*/*.[1-9])
  foreach(page IN LISTS man_pages)
    execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # Files in /etc are the administrator's: dpkg keeps their changes.
  file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE ${root} ${root}/etc/*)
  if(etc_files)
    list(TRANSFORM etc_files PREPEND /)
    list(JOIN etc_files "\n" conffiles)
    set(control ${CPACK_TEMPORARY_DIRECTORY}-control/${component})
    file(WRITE ${control}/conffiles "${conffiles}\n")
    list(APPEND CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${control}/conffiles)
  endif()

  # CPack runs dpkg-shlibdeps, and removes debian/ after it, only for a
  # package that holds ELF files.
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      file(WRITE ${root}/debian/shlibs.local "${shlibs}")
      break()
    endif()
  endforeach()
endforeach()
