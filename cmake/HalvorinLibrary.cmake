# halvorin_library(<area> [DEPS <targets>...])
#
# Builds libs/<area> as the static library halvorin_<area> (dashes become underscores) from src/*.cpp with
# include/ as its public headers, and, when tests/*.cpp exist, one GoogleTest executable registered with CTest.
# TESTS_IN_FOLDERS takes the tests from every folder under tests/ as well (the engine mirrors its command
# families there); without it only tests/ itself counts, so helper sources in its folders stay out.
function(halvorin_library area)
  cmake_parse_arguments(ARG "TESTS_IN_FOLDERS" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" name ${area})
  set(target halvorin_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    # A library whose first headers have landed before any source still builds.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${placeholder} "")
    set(sources ${placeholder})
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS_IN_FOLDERS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  else()
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(HALVORIN_TESTS AND test_sources)
    add_executable(${target}_tests ${test_sources})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                       ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    # The folder of the test data goes into a header of the build's, which only the tests that read data
    # include: a definition on the command line of every test would tell each checkout's objects apart,
    # and no build in another folder (a worktree, CI's clone) could take them from the compiler cache.
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/test_data/halvorin_test_data.hpp
         CONTENT "#pragma once\n#define HALVORIN_TEST_DATA \"${CMAKE_CURRENT_SOURCE_DIR}/tests/data\"\n")
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/test_data)
    add_test(NAME ${target} COMMAND ${target}_tests)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "HALVORIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
