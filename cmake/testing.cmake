# Tests: one GoogleTest binary per module folder, registered with CTest.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# morvel_test(NAME SOURCES a_test.cc ... LIBS lib ...)
function(morvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} morvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
