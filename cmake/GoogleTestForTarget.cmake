# GoogleTest for the processor the tests run on, as the targets
# GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
# Natively the installed libraries serve; a cross build compiles the
# sources that Debian's googletest package ships with the target's
# compiler, and only what the tests link.
if(CMAKE_CROSSCOMPILING)
  set(WS2811_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built for the target when cross compiling")
  if(NOT EXISTS ${WS2811_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${WS2811_GTEST_SOURCE_DIR} "
      "(Debian package googletest; or set WS2811_GTEST_SOURCE_DIR)")
  endif()
  set(INSTALL_GTEST OFF)
  add_subdirectory(${WS2811_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Recent GoogleTest releases define these names themselves.
  foreach(lib IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
