# vexo_test_program(<target>)
#
# Compiles the sources of test program <target> with VEXO_TEST_COMPILE_OPTIONS, given after the
# build type's flags so that they win. Only the tests' own units take them (their cases,
# fixtures and loopback peers): the code under test is compiled in its libraries as the build
# type says. The ci preset compiles the tests at -Og and the fuzz preset at -O0: each of those
# units spent most of its time optimising code that runs once, against the library code it calls.
set(VEXO_TEST_COMPILE_OPTIONS "" CACHE STRING
    "Compile options of the test programs' own sources, after the build type's (a list)")

function(vexo_test_program target)
  target_compile_options(${target} PRIVATE ${VEXO_TEST_COMPILE_OPTIONS})
endfunction()

# The cost given to the tests that run one at a time under the xvfb lock: higher than any other
# test's, so that CTest starts them first and runs the rest beside them, also in a clean build
# directory (CI's), where CTest has measured no test's time yet.
set(VEXO_XVFB_TEST_COST 1000)
