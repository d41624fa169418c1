# vexo_unity_sources(<target> <sources>...)
#
# Adds <sources> to <target> in groups of VEXO_UNITY_BATCH: each group is one generated unit
# that includes its sources, so the headers they share are read once per group rather than once
# per source. With VEXO_UNITY off, the sources are added one by one.
#
# CMake's own unity build names each source by its absolute path, so every clone of the project
# would make units of its own and the compiler cache could not serve one clone from another's
# work. These units name their sources relative to the unit, which sits at the same place in
# every clone's build tree. Sources grouped together share one translation unit: names in their
# anonymous namespaces must differ from file to file.
option(VEXO_UNITY "Compile test sources in groups (see cmake/VexoUnity.cmake)" ON)
set(VEXO_UNITY_BATCH 8 CACHE STRING "Sources per generated unit when VEXO_UNITY is on")

function(vexo_unity_sources target)
  set(_sources ${ARGN})
  if(NOT VEXO_UNITY)
    target_sources(${target} PRIVATE ${_sources})
    return()
  endif()
  list(SORT _sources)
  set(_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}_units)
  set(_units)
  set(_text "")
  set(_count 0)
  list(LENGTH _sources _left)
  foreach(_source IN LISTS _sources)
    file(RELATIVE_PATH _relative ${_directory} ${_source})
    string(APPEND _text "#include \"${_relative}\"\n")
    math(EXPR _count "${_count} + 1")
    math(EXPR _left "${_left} - 1")
    if(_count EQUAL VEXO_UNITY_BATCH OR _left EQUAL 0)
      list(LENGTH _units _index)
      set(_unit ${_directory}/unit_${_index}.cpp)
      # Written only when its text changes, so that a configure run rebuilds nothing.
      file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}" @ONLY)
      list(APPEND _units ${_unit})
      set(_text "")
      set(_count 0)
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${_units})
endfunction()
