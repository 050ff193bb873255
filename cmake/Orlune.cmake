# Shared build settings and the helpers every folder uses.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL 3.0 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)

# Thin archives: static libraries point at their object files instead of copying them.
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

add_library(orlune_options INTERFACE)
target_include_directories(orlune_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(orlune_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  SPDLOG_FMT_EXTERNAL)
target_compile_options(orlune_options INTERFACE
  -Wall -Wextra
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete -fcoroutines>)
target_link_libraries(orlune_options INTERFACE Threads::Threads Boost::headers fmt::fmt spdlog::spdlog)

if(ORLUNE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(ORLUNE_CCACHE_PROGRAM ccache)
  if(ORLUNE_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${ORLUNE_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${ORLUNE_CCACHE_PROGRAM})
  endif()
endif()

if(ORLUNE_ASSERTIONS)
  target_compile_definitions(orlune_options INTERFACE _GLIBCXX_ASSERTIONS)
endif()

if(ORLUNE_SANITIZE)
  # -O1 keeps the sanitised test build fast enough for throughput tests. Line tables only, and
  # compressed: sanitizer reports keep file and line while the build stays small on disk (full
  # debug info made it several gigabytes, more than a fresh CI machine may have free). Not
  # position-independent: the undefined-behaviour checks' data would otherwise need a run-time
  # relocation each, a third of every test program.
  target_compile_options(orlune_options INTERFACE -O1 -g1 -gz -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_options(orlune_options INTERFACE -fsanitize=address,undefined -gz -no-pie)
endif()

if(ORLUNE_TSAN)
  # -O1 for the same reason as above. Asio's handler fences (std::atomic_thread_fence) are
  # invisible to ThreadSanitizer; without them the tool sees the scheduler's and strand's own
  # locks, which order the handlers just the same, instead of reporting every handler's memory.
  target_compile_options(orlune_options INTERFACE -O1 -g1 -gz -fno-omit-frame-pointer
    -fsanitize=thread)
  target_compile_definitions(orlune_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
  target_link_options(orlune_options INTERFACE -fsanitize=thread -gz)
endif()

# orlune_library(NAME SOURCES... [LIBS ...])
function(orlune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC orlune_options ${ARG_LIBS})
endfunction()

# orlune_test(NAME LABEL label SOURCES... [LIBS ...])
# One executable per call; every GoogleTest case becomes a CTest test with the label.
# ORLUNE_TEST_PROGRAMS limits a build to some test programs (the thread-sanitizer build);
# `orlune_tests` builds every test program the build has.
include(GoogleTest)
find_package(GTest REQUIRED)
set(ORLUNE_TEST_PROGRAMS "" CACHE STRING "Names of the test programs to build (empty: every one)")
if(ORLUNE_TESTS)
  add_custom_target(orlune_tests)
endif()
function(orlune_test name)
  if(NOT ORLUNE_TESTS)
    return()
  endif()
  if(ORLUNE_TEST_PROGRAMS AND NOT name IN_LIST ORLUNE_TEST_PROGRAMS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(orlune_tests ${name})
  target_link_libraries(${name} PRIVATE orlune_options ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # Tests find their fixtures and the programs they start through these.
  target_compile_definitions(${name} PRIVATE
    ORLUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORLUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# orlune_bench(NAME SOURCES... [LIBS ...]): a Google Benchmark program, built but never run by tests.
function(orlune_bench name)
  if(NOT ORLUNE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE orlune_options ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# orlune_fuzz(NAME SOURCES... [LIBS ...]): a libFuzzer target, only in the fuzz build.
# Every fuzz target is listed in fuzz-targets.txt so the test script can run each one.
function(orlune_fuzz name)
  if(NOT ORLUNE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE orlune_options ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY ORLUNE_FUZZ_TARGETS ${name})
endfunction()

if(ORLUNE_FUZZ)
  # Libraries get coverage instrumentation too, so the fuzzer sees inside them.
  # Undefined behaviour must stop the fuzzer like a crash does, not just print a line.
  # clang 14 cannot emit coroutines with coverage and the function-type check together
  # ("Cannot represent a difference across sections"); that one check is left out.
  target_compile_options(orlune_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function -fno-sanitize-recover=undefined -g1 -gz -O1)
  target_link_options(orlune_options INTERFACE -fsanitize=address,undefined -gz)
endif()

# orlune_folder_library(NAME LABEL label [LIBS ...] [TEST_LIBS ...])
# For folders that several people add modules to: the library is every *.cpp of the folder,
# the test program every tests/*_test.cpp, so adding a module needs no edit here.
function(orlune_folder_library name)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  orlune_library(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
  if(tests)
    orlune_test(${name}_tests LABEL ${ARG_LABEL} SOURCES ${tests} LIBS ${name} ${ARG_TEST_LIBS})
  endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(orlune_add_subfolders)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
