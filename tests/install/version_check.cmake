# The staged package's version file against the versions a consumer may
# ask for: any 1.x up to this one, nothing of another major version, and
# nothing for a build whose pointers differ (a 64-bit build must not take
# the 32-bit board's library).
# cmake -DVERSION_FILE=... -DVERSION=1.1.0 -DPOINTER_SIZE=8 -P version_check.cmake
set(CMAKE_SIZEOF_VOID_P ${POINTER_SIZE})
foreach(row IN ITEMS "1;TRUE" "1.0;TRUE" "${VERSION};TRUE" "1.99;FALSE" "0.9;FALSE" "2;FALSE" "2.0;FALSE")
  list(GET row 0 PACKAGE_FIND_VERSION)
  list(GET row 1 expected)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}.0.0")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
  include(${VERSION_FILE})
  if(PACKAGE_VERSION_UNSUITABLE)
    message(FATAL_ERROR "${VERSION_FILE} is unsuitable for a ${POINTER_SIZE}-byte pointer build")
  endif()
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL expected)
    message(FATAL_ERROR "asked for ${PACKAGE_FIND_VERSION}, version ${PACKAGE_VERSION}: compatible is "
      "${PACKAGE_VERSION_COMPATIBLE}, not ${expected}")
  endif()
endforeach()

math(EXPR other_size "12 - ${POINTER_SIZE}")
set(CMAKE_SIZEOF_VOID_P ${other_size})
set(PACKAGE_VERSION_UNSUITABLE FALSE)
include(${VERSION_FILE})
if(NOT PACKAGE_VERSION_UNSUITABLE)
  message(FATAL_ERROR "${VERSION_FILE} suits a ${other_size}-byte pointer build too")
endif()
