# Libraries whose tests make gRPC calls. Debian's gRPC and Abseil are not built with
# ThreadSanitizer, which then cannot see their synchronization and reports races inside gRPC's own
# inline code; tests linking these are labelled grpc and left to the other builds.
set(VORNIX_GRPC_TEST_LIBS vornix_runtime_grpc vornix_peer vornix_test_transactor vornix_test_echo
  vornix_test_peer_server vornix_client vornix_ffi)

# Tests whose own code, not the code they test, does the heavy work: the optimised and instrumented
# builds keep them at -O1 (vornix_test_own_optimisation).
set(VORNIX_TESTS_OWN_CODE_HEAVY query_exec_rules_differential_test query_aggregate_test
    db_parallel_build_concurrency_test db_db_model_test)

# vornix_test_own_optimisation(<name> <var>)
# The optimisation flag of a test's own code; the libraries it tests keep the build type's flags.
# A test's own code compiles at -O0: in the optimised builds a tenth faster than at -O1 (a
# quarter faster than at -O3), under the sanitizers in half the time of -O1, where the code it
# tests keeps -O1. The tests whose own code does the heavy work (a model or a literal evaluator run
# over many cases) keep -O1: at -O0 the rule differential alone runs three times as long. So do
# the fuzz targets of the instrumented builds, whose budget is time.
function(vornix_test_own_optimisation name var)
  set(flag "")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$" OR VORNIX_SANITIZE OR VORNIX_TSAN OR VORNIX_FUZZ)
    set(flag -O0)
    if(name IN_LIST VORNIX_TESTS_OWN_CODE_HEAVY OR ((VORNIX_SANITIZE OR VORNIX_FUZZ) AND name MATCHES "_fuzz_"))
      set(flag -O1)
    endif()
  endif()
  set(${var} "${flag}" PARENT_SCOPE)
endfunction()

# vornix_add_test_precompiled_host()
# With clang, the executable vornix_test_precompiled that compiles the tests' precompiled header
# (tests/support/precompiled.h) once, with the flags of a test's own code; vornix_add_test reuses
# it where a test compiles with the same flags. It takes a third off a test's compile under the
# sanitizers. g++ loads so large a header slower than it parses what most tests include, and
# gains a few percent on the others: it goes without.
function(vornix_add_test_precompiled_host)
  add_executable(vornix_test_precompiled ${PROJECT_SOURCE_DIR}/tests/support/precompiled_host.cc)
  target_link_libraries(vornix_test_precompiled PRIVATE vornix_protocol GTest::gtest GTest::gmock)
  vornix_test_own_optimisation(vornix_test_precompiled flag)
  target_compile_options(vornix_test_precompiled PRIVATE ${flag} -pthread)
  target_precompile_headers(vornix_test_precompiled PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/precompiled.h)
endfunction()

# vornix_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each TEST becomes its own ctest entry. The label concurrent (tests
# that run threads against each other) also puts the executable in the ThreadSanitizer run, unless
# it is labelled grpc.
function(vornix_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vornix_test_own_optimisation(${name} flag)
  # -pthread in every test, as the precompiled header was compiled with it.
  target_compile_options(${name} PRIVATE ${flag} -pthread)
  if(TARGET vornix_test_precompiled)
    vornix_test_own_optimisation(vornix_test_precompiled host_flag)
    if(flag STREQUAL host_flag)
      target_precompile_headers(${name} REUSE_FROM vornix_test_precompiled)
    endif()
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

# vornix_add_sanitizer_canaries()
# In an instrumented build, one test per sanitizer that runs a fault it must report
# (tests/support/sanitizer_canary.cc) and fails unless the report comes, with a non-zero exit: a
# build that stops instrumenting turns its stage red instead of passing unchecked. Under
# ThreadSanitizer they are labelled concurrent, as that stage runs only those tests.
function(vornix_add_sanitizer_canaries)
  set(cases "")
  set(labels sanitizer)
  if(VORNIX_SANITIZE OR VORNIX_FUZZ)
    list(APPEND cases "heap_overflow|ERROR: AddressSanitizer: heap-buffer-overflow")
  endif()
  if(VORNIX_TSAN)
    list(APPEND cases "data_race|WARNING: ThreadSanitizer: data race")
    list(APPEND labels concurrent)
  endif()
  if(NOT cases)
    return()
  endif()
  list(APPEND cases "signed_overflow|runtime error: signed integer overflow")
  add_executable(vornix_sanitizer_canary ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_canary.cc)
  target_compile_options(vornix_sanitizer_canary PRIVATE -pthread)
  target_link_options(vornix_sanitizer_canary PRIVATE -pthread)
  set_property(GLOBAL APPEND PROPERTY VORNIX_CONCURRENT_TESTS vornix_sanitizer_canary)
  foreach(c IN LISTS cases)
    string(REPLACE "|" ";" c "${c}")
    list(GET c 0 fault)
    list(GET c 1 report)
    add_test(NAME sanitizer_canary.${fault}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vornix_sanitizer_canary> -DFAULT=${fault}
        "-DREPORT=${report}" -P ${PROJECT_SOURCE_DIR}/tests/support/expect_sanitizer_report.cmake)
    set_tests_properties(sanitizer_canary.${fault} PROPERTIES LABELS "${labels}")
  endforeach()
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
