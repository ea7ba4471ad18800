# Libraries whose tests make gRPC calls. Debian's gRPC and Abseil are not built with
# ThreadSanitizer, which then cannot see their synchronization and reports races inside gRPC's own
# inline code; tests linking these are labelled grpc and left to the other builds.
set(VORNIX_GRPC_TEST_LIBS vornix_runtime_grpc vornix_peer vornix_test_transactor vornix_test_echo
  vornix_test_peer_server vornix_client vornix_ffi)

# Tests whose own code, not the code they test, does the heavy work: the sanitizer build keeps
# them at -O1 (vornix_add_test).
set(VORNIX_TESTS_OWN_CODE_HEAVY query_exec_rules_differential_test query_aggregate_test
    db_parallel_build_concurrency_test db_db_model_test)

# vornix_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each TEST becomes its own ctest entry. The label concurrent (tests
# that run threads against each other) also puts the executable in the ThreadSanitizer run, unless
# it is labelled grpc.
function(vornix_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test's own code compiles a quarter faster at -O1 than at -O3; the libraries it tests keep
  # the build type's flags.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # Under the sanitizers a test's own code compiles in half the time at -O0, and the code it tests
  # keeps -O1. The fuzz targets keep -O1, since their budget is time, and so do the tests whose own
  # code does the heavy work (a model or a literal evaluator run over many cases): at -O0 the rule
  # differential alone runs three times as long.
  if((VORNIX_SANITIZE OR VORNIX_FUZZ) AND NOT name MATCHES "_fuzz_" AND NOT name IN_LIST VORNIX_TESTS_OWN_CODE_HEAVY)
    target_compile_options(${name} PRIVATE -O0)
  endif()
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

# vornix_python_test_program(<target>)
# A program only the Python tests start, from the plain build: the instrumented builds leave it out.
function(vornix_python_test_program target)
  if(VORNIX_SANITIZE OR VORNIX_TSAN OR VORNIX_FUZZ)
    set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# vornix_add_bench(<name> SOURCES <files...> LIBS <targets...>)
function(vornix_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# vornix_add_libfuzzer_twins()
# For each fuzz target <component>_fuzz_<name> of the tests (a bounded driver that ctest runs),
# an executable <component>_fuzz_<name>_libfuzzer with libFuzzer's main instead of the driver's,
# both linked from one compile of the target's own sources.
function(vornix_add_libfuzzer_twins)
  foreach(c IN LISTS VORNIX_COMPONENTS)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/${c}/CMakeLists.txt)
      continue()
    endif()
    get_directory_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests/${c} BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      if(NOT t MATCHES "^${c}_fuzz_")
        continue()
      endif()
      get_target_property(dir ${t} SOURCE_DIR)
      get_target_property(sources ${t} SOURCES)
      get_target_property(libs ${t} LINK_LIBRARIES)
      get_target_property(bin ${t} BINARY_DIR)
      set(main "")
      set(own "")
      foreach(s IN LISTS sources)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir})
        if(s MATCHES "/fuzz_main\\.cc$")
          set(main ${s})
        else()
          list(APPEND own ${s})
        endif()
      endforeach()
      add_library(${t}_objects OBJECT ${own})
      target_link_libraries(${t}_objects PRIVATE ${libs})
      set_property(TARGET ${t} PROPERTY SOURCES ${main} $<TARGET_OBJECTS:${t}_objects>)
      add_executable(${t}_libfuzzer $<TARGET_OBJECTS:${t}_objects>)
      target_link_libraries(${t}_libfuzzer PRIVATE ${libs})
      target_link_options(${t}_libfuzzer PRIVATE -fsanitize=fuzzer)
      set_property(TARGET ${t}_libfuzzer PROPERTY RUNTIME_OUTPUT_DIRECTORY ${bin})
    endforeach()
  endforeach()
endfunction()
