# GUI tests: test programs that open windows or talk to the desktop's
# session bus. Each runs under tests/gui/run_gui_test.sh (a virtual display
# and a session bus of its own), carries the CTest label "gui", and takes the
# lock "ks_gui_display" so that two virtual displays never race for one
# number. Its own code compiles as every test program's does
# (ks_test_program). A program runs all its windows' tests in one process,
# each with its own web views: its time limit is a hang's backstop for the
# whole program on a loaded two-processor machine, not a test's budget.
#
#   ks_gui_test(<test program target>)
include_guard(GLOBAL)

function(ks_gui_test target)
  if(NOT TARGET ${target})
    return()
  endif()
  ks_test_program(${target})
  set(scratch ${PROJECT_BINARY_DIR}/gui-tests/${target})
  add_test(NAME ${target}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/gui/run_gui_test.sh ${scratch} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES
    LABELS gui
    TIMEOUT 900
    RESOURCE_LOCK ks_gui_display
    ENVIRONMENT "KS_GUI_SHOTS=${PROJECT_BINARY_DIR}/gui-shots")
endfunction()
