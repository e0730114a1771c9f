# Helpers that keep each folder's CMakeLists.txt to a line or two.
#
# A folder holds one library: every *.cpp that is not a test, a benchmark or a
# fuzz target. Tests sit beside the code as *_test.cpp and make one test
# program per folder.

# Adds every listed child folder of DIR; a listed folder without a
# CMakeLists.txt is an error, so a mistyped or removed name never passes
# silently.
function(ks_add_children dir)
  foreach(child ${ARGN})
    if(NOT EXISTS ${dir}/${child}/CMakeLists.txt)
      message(FATAL_ERROR "ks_add_children: ${dir}/${child} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir}/${child})
  endforeach()
endfunction()

# Adds every child folder of the current folder that has a CMakeLists.txt.
function(ks_add_all_children)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# ks_library(NAME name [GROUP ks_platform|ks_common|...] [DEPS ...] [PUBLIC_DEPS ...])
# A static library of the folder's sources. GROUP adds it to an aggregate
# interface library of that name (created on first use).
function(ks_library)
  cmake_parse_arguments(A "" "NAME;GROUP" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A program's entry (name_main.cpp) belongs to its program: in a unity
  # batch its main() would come with whatever the batch is linked for.
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz|main)\\.cpp$")
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  ks_unity_build(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_DEPS} Threads::Threads PRIVATE ${A_DEPS})
  # The folder's test program links this library without naming it again.
  set_property(DIRECTORY PROPERTY KS_FOLDER_LIBRARY ${A_NAME})
  if(A_GROUP)
    if(NOT TARGET ${A_GROUP})
      add_library(${A_GROUP} INTERFACE)
    endif()
    target_link_libraries(${A_GROUP} INTERFACE ${A_NAME})
  endif()
endfunction()

# Libraries and test programs compile as unity builds (KS_UNITY): CMake joins
# a target's sources eight at a time into one file, so the headers they share
# (for a test program, GoogleTest's and the code under test's) are read and
# their inline code compiled and instrumented once a batch instead of once a
# file; the sanitized platform libraries took 40% less CPU time (1.6 times
# less, twice less in the firewall engine and the registry). So that any of a
# target's files can share a batch, names in a file's anonymous namespace (its
# static functions, constants, fixtures and tests) are unique across its
# folder, a test file's tests sit in the anonymous namespace of the fixture
# they use, and GoogleTest's namespace is named ::testing where a folder has a
# testing namespace of its own.
# KS_UNITY_OFF lists the targets whose files cannot share one file.
option(KS_UNITY "Compile the libraries and test programs as unity builds" ON)
set(KS_UNITY_OFF
  # The emulated kernel's files see either the kernel's types or the
  # platform's Win32 ones, never both.
  ks_ntemu
  # GTK's headers and the Win32 names clash.
  ks_platform_ui_gtk
  # Helpers of the same name in the anonymous namespace and the folder's own
  # (LoginDefsFile, ListLogonSessions) make calls ambiguous.
  ks_platform_session
  # Classes whose members have types of a file's anonymous namespace, which
  # the compiler warns about once the file is included in another.
  ks_platform_service ks_platform_sync ks_platform_thread
  # Files that log through same-named helpers (pc_app.cpp, toast_bridge_module.cpp,
  # resource_bundle_load.cpp); left for the client's window work.
  ks_client_app
  # filter_http.cpp and filter_login.cpp each name kHttpsPort and kLocalHost;
  # left for the filter's per-decision context work.
  ks_core_filter
  # Test programs: the exchange tests' End and Ends (pipe_exchange_reactor_test.cpp,
  # pipe_exchange_together_test.cpp), left for the kept-connection work; the
  # shell's tests' private WaitUntil copies, left until they are one helper.
  ks_platform_pipe_test ks_client_shell_test)

function(ks_unity_build target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(KS_UNITY AND count GREATER 1 AND NOT target IN_LIST KS_UNITY_OFF)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# ks_tests(NAME name [TIMEOUT seconds] [DEPS ...] [ENVIRONMENT ...])
# One GoogleTest program of the folder's *_test.cpp files, registered with CTest.
# It links the folder's own library (ks_library) by itself; DEPS names only
# what else the tests need.
# Every test program runs under its own temporary root folder (tests/test_main.cpp).
# TIMEOUT (300 unless given) only ends a test that hangs; a program whose
# sound tests do long work raises it and says why.
function(ks_tests)
  if(NOT KS_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "DEPS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${A_NAME} ${srcs})
  ks_unity_build(${A_NAME})
  get_property(folder_library DIRECTORY PROPERTY KS_FOLDER_LIBRARY)
  target_link_libraries(${A_NAME} PRIVATE ${folder_library} ${A_DEPS} ks_testkit GTest::gmock)
  ks_test_program(${A_NAME})
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENVIRONMENT}")
endfunction()

# Test programs' own code is compiled for build speed (KS_TEST_CODE_OPTIONS,
# -O0 -g0 unless given): the code under test keeps the build type's
# optimisation, debug information and sanitizers. A test file is mostly
# expanded test macros: without optimisation, debug information and
# AddressSanitizer's and UBSan's instrumentation it compiles in a fraction of
# the time. The test programs still link the sanitizers' runtime, so a fault
# in the code under test is reported as before, with the test's frames named
# by symbol (GoogleTest's own messages carry the test file's lines). Under
# ThreadSanitizer the test code stays instrumented: its atomics and locks are
# what orders it against the code under test.
if(NOT DEFINED KS_TEST_CODE_OPTIONS)
  set(KS_TEST_CODE_OPTIONS -O0 -g0)
  if(KS_SANITIZE)
    list(APPEND KS_TEST_CODE_OPTIONS -fno-sanitize=all)
  endif()
endif()
# What every test program gets: the test build's definition and the test
# code's compile options. (A precompiled GoogleTest header does not pay with
# GCC: the 130 MB it writes takes as long to load as the headers take to read.)
function(ks_test_program target)
  target_compile_definitions(${target} PRIVATE KS_TEST_BUILD=1)
  target_compile_options(${target} PRIVATE ${KS_TEST_CODE_OPTIONS})
endfunction()
