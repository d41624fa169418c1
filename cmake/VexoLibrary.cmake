# vexo_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds libraries/<name> as target vexo_<name> (alias vexo::<name>) from src/*.cpp with
# include/ as its public include folder, and, when tests are on, one test executable
# vexo_<name>_tests from tests/*.cpp whose GoogleTest cases are registered with CTest.
function(vexo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(vexo_${name} STATIC ${_sources})
  add_library(vexo::${name} ALIAS vexo_${name})
  set_property(GLOBAL APPEND PROPERTY VEXO_LIBRARIES vexo_${name})
  target_include_directories(vexo_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_features(vexo_${name} PUBLIC cxx_std_23)
  target_link_libraries(vexo_${name} PUBLIC ${ARG_DEPS})
  vexo_precompiled_headers(vexo_${name} library)

  if(VEXO_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(_tests)
      add_executable(vexo_${name}_tests)
      vexo_unity_sources(vexo_${name}_tests ${_tests})
      vexo_test_program(vexo_${name}_tests)
      vexo_precompiled_headers(vexo_${name}_tests test)
      target_link_libraries(vexo_${name}_tests PRIVATE vexo_${name} vexo::test_support ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(vexo_${name}_tests DISCOVERY_MODE PRE_TEST
                           PROPERTIES ENVIRONMENT "VEXO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
