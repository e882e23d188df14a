# Warnings that apply to our own code only (third-party headers come in as SYSTEM).
function(kelvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(KELVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under the sanitizers reports uninitialised reads inside the standard
    # library that are not there.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # At -O3, GCC 12 reports overlapping copies in std::string's operator+ that cannot happen,
    # and uninitialised reads in std::variant's move of a fully initialised alternative.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()

# kelvo_library(name SOURCES ... LIBS ...): one static library per folder.
function(kelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  kelvo_warnings(${name})
endfunction()

# kelvo_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): a GoogleTest executable
# registered with ctest as one test per case. Where KELVO_TEST_FIXTURES names ctest fixtures (a
# folder's shared files made by a set-up test), every case requires them, so their making never
# counts against a case's own time.
function(kelvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  kelvo_warnings(${name})
  set(fixtures)
  if(KELVO_TEST_FIXTURES)
    set(fixtures FIXTURES_REQUIRED "${KELVO_TEST_FIXTURES}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT "${ARG_TIMEOUT}" ${fixtures})
endfunction()
