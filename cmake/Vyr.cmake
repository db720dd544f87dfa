# Helpers shared by every package of the tree.
#
#   vyr_library(NAME name SOURCES ... [DEPS ...] [PUBLIC_INCLUDE dir])
#     One static library per package. Headers are included as
#     "<area>/<path>/<file>.hpp" from the repository root.
#
#   vyr_test(NAME name SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest binary; each test case becomes one CTest test so
#     `ctest -j` runs them in parallel.
#
#   vyr_program(NAME name SOURCES ... [DEPS ...])

function(vyr_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(A_DEPS)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

function(vyr_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VYR_BUILD_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS ${A_NAME})
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
               ENVIRONMENT "VYR_BUILD_DIR=${PROJECT_BINARY_DIR};VYR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(vyr_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(A_DEPS)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# Adds each listed package folder that has a CMakeLists.txt.
function(vyr_packages)
  foreach(pkg ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${pkg}/CMakeLists.txt)
      add_subdirectory(${pkg})
    endif()
  endforeach()
endfunction()
