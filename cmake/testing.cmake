# Tests: one GoogleTest binary per module folder, registered with CTest.
enable_testing()
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
include(GoogleTest)

# Test code is compiled for a quick build, not for speed: most of a test
# file's compile time is GoogleTest's and nlohmann/json's headers at -O2 with
# debug information, and what a test does fast is the product code it calls,
# which keeps the build type's flags. Benchmarks are product-like and keep
# them too.
#
# morvel_test_code(TARGET): a test binary or a library only tests link.
function(morvel_test_code target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-O0 -g0> $<$<COMPILE_LANGUAGE:C>:-O0 -g0>)
endfunction()

# The heavy headers every test file includes are parsed once, by the first
# test binary declared, and that header image is reused by the others. GCC
# checks the image against each compile's options and falls back to the
# headers (with the warning -Winvalid-pch turns on) when it cannot use it.
function(morvel_test_headers target)
  get_property(owner GLOBAL PROPERTY MORVEL_TEST_HEADERS_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
    set_property(GLOBAL PROPERTY MORVEL_TEST_HEADERS_OWNER ${target})
  endif()
  # -pthread everywhere: the toolkit libraries' flags bring it to some tests,
  # and the macro it defines must be the same for the image to be used.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch -pthread>)
endfunction()

# A test binary's files are compiled a few to a unit like every target's
# (cmake/unity.cmake).
#
# morvel_test(NAME SOURCES a_test.cc ... LIBS lib ...)
function(morvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} morvel_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                        nlohmann_json::nlohmann_json)
  morvel_test_code(${name})
  morvel_test_headers(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
