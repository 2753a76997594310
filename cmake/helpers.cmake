# ombrel_test(NAME n SOURCES a.cc b.cc LIBS lib... [LABELS l...])
# One GoogleTest binary; its cases are registered with CTest one by one. The
# suites named *_e2e_test, which drive real executables, carry the label e2e.
function(ombrel_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_NAME MATCHES "_e2e_test$")
    list(APPEND T_LABELS e2e)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY OMBREL_CONCURRENCY_TESTS ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()

# ombrel_benchmark(NAME n SOURCES a.cc LIBS lib...)
# Benchmarks are built with the project and run by scripts/bench.sh, never as timed tests.
function(ombrel_benchmark)
  if(NOT OMBREL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# concurrency_tests: builds only the test binaries labelled "concurrency" (the
# ThreadSanitizer run needs nothing else). Call once, after all subdirectories.
function(ombrel_concurrency_target)
  get_property(tests GLOBAL PROPERTY OMBREL_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests DEPENDS ${tests})
endfunction()
