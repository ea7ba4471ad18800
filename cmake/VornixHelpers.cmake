# Libraries whose tests make gRPC calls. Debian's gRPC and Abseil are not built with
# ThreadSanitizer, which then cannot see their synchronization and reports races inside gRPC's own
# inline code; tests linking these are labelled grpc and left to the other builds.
set(VORNIX_GRPC_TEST_LIBS vornix_runtime_grpc vornix_peer vornix_test_transactor vornix_test_echo
  vornix_test_peer_server vornix_client vornix_ffi)

# vornix_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each TEST becomes its own ctest entry. The label concurrent (tests
# that run threads against each other) also puts the executable in the ThreadSanitizer run, unless
# it is labelled grpc.
function(vornix_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels ${ARG_LABELS})
  foreach(lib IN LISTS ARG_LIBS)
    if(lib IN_LIST VORNIX_GRPC_TEST_LIBS AND NOT "grpc" IN_LIST labels)
      list(APPEND labels grpc)
    endif()
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
  if("concurrent" IN_LIST labels AND NOT "grpc" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY VORNIX_CONCURRENT_TESTS ${name})
  endif()
endfunction()

# vornix_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(vornix_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
