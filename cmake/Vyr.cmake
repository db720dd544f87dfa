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
#     An installed program (or a benchmark, linked the same way). Linked with
#     --as-needed and --gc-sections; where Debian ships the archives it takes
#     gRPC (without TLS: the local sockets need none), protobuf and abseil
#     statically. Tests link the shared libraries instead (fast links).
#
# gRPC and protobuf: a package lists gRPC::grpc++, gRPC::grpc++_reflection or
# protobuf::libprotobuf in DEPS (or links `vyr_grpc` itself); every one of
# these becomes `vyr_grpc`, which picks the shared or the static set for the
# program that is finally linked.

find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(Threads REQUIRED)

option(VYR_STATIC_GRPC "Link programs with the static unsecure gRPC, protobuf and abseil" ON)
set(_vyr_static_names grpc++_reflection grpc++_unsecure grpc_unsecure upb gpr address_sorting
    protobuf re2 cares z)
set(_vyr_static_archives "")
# Under ThreadSanitizer every program links the shared libraries: the
# suppressions leave out the uninstrumented gRPC by its library, which a
# static link would hide.
if(VYR_STATIC_GRPC AND NOT VYR_TSAN)
  foreach(n ${_vyr_static_names})
    find_library(VYR_A_${n} NAMES lib${n}.a NO_CACHE)
    if(NOT VYR_A_${n})
      message(STATUS "vyr: lib${n}.a missing, programs link the shared gRPC")
      set(_vyr_static_archives "")
      break()
    endif()
    list(APPEND _vyr_static_archives ${VYR_A_${n}})
  endforeach()
  if(_vyr_static_archives)
    get_filename_component(_vyr_libdir ${VYR_A_protobuf} DIRECTORY)
    file(GLOB _vyr_absl ${_vyr_libdir}/libabsl_*.a)
    list(APPEND _vyr_static_archives ${_vyr_absl})
  endif()
endif()

add_library(vyr_grpc INTERFACE)
if(_vyr_static_archives)
  set(_vyr_st "$<BOOL:$<TARGET_PROPERTY:VYR_STATIC_GRPC>>")
  set(_vyr_sh "$<NOT:${_vyr_st}>")
  set(_vyr_items "$<${_vyr_st}:-Wl,--start-group>")
  foreach(a ${_vyr_static_archives})
    list(APPEND _vyr_items "$<${_vyr_st}:${a}>")
  endforeach()
  list(APPEND _vyr_items "$<${_vyr_st}:-Wl,--end-group>")
  foreach(t gRPC::grpc++ gRPC::grpc++_reflection protobuf::libprotobuf)
    list(APPEND _vyr_items "$<${_vyr_sh}:${t}>")
  endforeach()
  target_link_libraries(vyr_grpc INTERFACE ${_vyr_items} Threads::Threads dl m rt)
  set(VYR_STATIC_GRPC_ACTIVE ON)
else()
  target_link_libraries(vyr_grpc INTERFACE gRPC::grpc++ gRPC::grpc++_reflection protobuf::libprotobuf)
  set(VYR_STATIC_GRPC_ACTIVE OFF)
endif()

# DEPS with gRPC/protobuf targets replaced by vyr_grpc.
function(_vyr_deps out)
  set(r "")
  foreach(d ${ARGN})
    if(d MATCHES "^(gRPC::grpc\\+\\+.*|gRPC::grpc|gRPC::grpc_unsecure|protobuf::libprotobuf)$")
      list(APPEND r vyr_grpc)
    else()
      list(APPEND r ${d})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES r)
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# The sources of a target compile in batches of VYR_UNITY_BATCH files, one
# compiler run each, so the headers and the templates they share are
# compiled once a batch.
function(_vyr_unity target)
  if(VYR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VYR_UNITY_BATCH})
    # Every source is an included file of its batch, where a test fixture in
    # an anonymous namespace would draw a warning per test.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(vyr_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  _vyr_unity(${A_NAME})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  _vyr_deps(A_DEPS ${A_DEPS})
  if(A_DEPS)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

# Under ThreadSanitizer every program carries the built-in suppressions.
function(_vyr_tsan_defaults target)
  if(TARGET vyr_tsan_defaults)
    target_link_libraries(${target} PRIVATE vyr_tsan_defaults)
    target_link_options(${target} PRIVATE -Wl,--undefined=__tsan_default_suppressions)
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
  _vyr_tsan_defaults(${A_NAME})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  _vyr_deps(A_DEPS ${A_DEPS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  _vyr_unity(${A_NAME})
  if(VYR_TESTS_O0)
    # The tests' own code without optimisation (half the compile time under
    # the sanitizers); the code under test keeps the flags of its libraries.
    target_compile_options(${A_NAME} PRIVATE -O0)
  endif()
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
  _vyr_tsan_defaults(${A_NAME})
  _vyr_unity(${A_NAME})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  _vyr_deps(A_DEPS ${A_DEPS})
  if(A_DEPS)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  endif()
  target_link_options(${A_NAME} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  if(VYR_HAVE_LLD)
    # Start-up code side by side (as ld.bfd does): fewer text pages at idle.
    target_link_options(${A_NAME} PRIVATE -Wl,-z,keep-text-section-prefix)
  endif()
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
                        VYR_STATIC_GRPC ${VYR_STATIC_GRPC_ACTIVE})
endfunction()

# Adds each listed package folder that has a CMakeLists.txt.
function(vyr_packages)
  foreach(pkg ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${pkg}/CMakeLists.txt)
      add_subdirectory(${pkg})
    endif()
  endforeach()
endfunction()
