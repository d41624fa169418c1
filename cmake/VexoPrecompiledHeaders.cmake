# vexo_precompiled_headers(<target> <kind>)
#
# Gives <target> the precompiled headers of <kind>: the third-party headers that nearly every
# unit of that kind includes (the standard library's, fmt, Asio, GoogleTest, cpp-httplib, GTK
# and WebKitGTK), parsed once per kind instead of once per unit. The first target of a kind
# compiles them and every later one reuses its compiled header, so all targets of one kind must
# compile with the same options and definitions that the headers see: the compiler refuses a
# header compiled otherwise (-Winvalid-pch, an error under -Werror), rather than build slower.
#
# Only headers found in system folders belong here. CMake marks its generated header as a
# system header, so a header of ours in it would be read as one: its warnings would go unseen
# in every unit.
#
# With ccache, the launcher's sloppiness settings (cmake/ccache-launcher.in) let it cache the
# units that use a compiled header. VEXO_PCH=OFF compiles every unit with its own includes
# alone, which is how a unit that forgot an include of its own is found. The fuzz preset (clang)
# has them off: clang's compiled header names the files it was made from by their absolute paths
# and needs them where it is used, so the compiler cache could not hand one clone's to another
# (and it took only 8% off that build).
option(VEXO_PCH "Compile the common third-party headers once per kind of unit" ON)

# Not <filesystem>: it brings <iomanip>, whose std::quoted an unqualified quoted() of a string
# would find beside ours.
set(_vexo_pch_std
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <expected> <functional>
    <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <tuple>
    <utility> <variant> <vector>)
set(_vexo_pch_asio
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
    <asio/io_context.hpp> <asio/post.hpp> <asio/use_awaitable.hpp>)
set(_vexo_pch_tests <fstream> <future> <gtest/gtest.h>)
set(_vexo_pch_gtk_headers <gtk/gtk.h> <webkit2/webkit2.h>)

# The kinds: the libraries of the package ecosystem; the desktop's libraries; its shell, whose
# image module compiles with GdkPixbuf's -pthread; the test programs of the libraries; the
# desktop's test program; the gtk backend and its test program; the benchmarks.
set(_vexo_pch_library ${_vexo_pch_std} <fmt/format.h>)
set(_vexo_pch_desktop ${_vexo_pch_std} ${_vexo_pch_asio} <fmt/format.h>)
set(_vexo_pch_shell ${_vexo_pch_desktop})
set(_vexo_pch_test ${_vexo_pch_std} ${_vexo_pch_tests} <fmt/format.h>)
set(_vexo_pch_desktop_test ${_vexo_pch_desktop} ${_vexo_pch_tests} <asio/use_future.hpp>
    <httplib.h>)
set(_vexo_pch_gtk ${_vexo_pch_desktop} ${_vexo_pch_gtk_headers})
set(_vexo_pch_gtk_test ${_vexo_pch_desktop_test} ${_vexo_pch_gtk_headers})
set(_vexo_pch_bench ${_vexo_pch_std} <fmt/format.h> <fstream> <future> <benchmark/benchmark.h>)

# What compiles a kind's header: a target of its own, which links what defines the macros that
# every target of the kind has and no more (a macro defined where the header was compiled but
# not where it is used makes it unusable), and compiles with the kind's options. The kinds not
# listed here have one target each, which compiles its own; the libraries' is the foundation's.
set(_vexo_pch_host_desktop vexo::foundation vexo::asio)
set(_vexo_pch_host_test vexo::foundation GTest::gtest)
set(_vexo_pch_host_desktop_test vexo::foundation vexo::asio GTest::gtest PkgConfig::HTTPLIB)
set(_vexo_pch_host_bench vexo::foundation benchmark::benchmark)

# The units that compile without the precompiled header. g++ 12 does not keep a header's
# diagnostic pragmas in its compiled form, so libstdc++'s own silencing of -Warray-bounds around
# its string copies (bits/char_traits.h) is lost, and these optimised units then fail on that
# false warning at a string that an inlined copy fills. A unit that fails so goes here.
set(_vexo_pch_skip
    desktop/src/browser/open.cpp
    desktop/src/browser/self_test/frontend_scenario.cpp
    desktop/src/browser/self_test/pane_scenario.cpp
    desktop/src/documents/draft_commands.cpp
    libraries/registry_client/src/enrollment.cpp)

function(vexo_precompiled_headers target kind)
  if(NOT VEXO_PCH)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_directory ${target} SOURCE_DIR)
  foreach(_source IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_directory})
    file(RELATIVE_PATH _relative ${PROJECT_SOURCE_DIR} ${_source})
    if(_relative IN_LIST _vexo_pch_skip)
      set_source_files_properties(${_source} TARGET_DIRECTORY ${target} PROPERTIES
                                  SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(NOT DEFINED _vexo_pch_${kind})
    message(FATAL_ERROR "vexo_precompiled_headers: no kind ${kind}")
  endif()
  get_property(_host GLOBAL PROPERTY VEXO_PCH_HOST_${kind})
  if(NOT _host AND DEFINED _vexo_pch_host_${kind})
    set(_host vexo_pch_${kind})
    set(_source ${PROJECT_BINARY_DIR}/vexo_pch/${kind}.cpp)
    file(CONFIGURE OUTPUT ${_source} CONTENT "// The host of the ${kind} units' compiled header.\n")
    add_library(${_host} OBJECT ${_source})
    target_link_libraries(${_host} PRIVATE ${_vexo_pch_host_${kind}})
    if(kind MATCHES "test$")
      vexo_test_program(${_host})
    elseif(kind STREQUAL "bench")
      target_compile_options(${_host} PRIVATE ${VEXO_BENCH_COMPILE_OPTIONS})
    endif()
    target_precompile_headers(${_host} PRIVATE ${_vexo_pch_${kind}})
    set_property(GLOBAL PROPERTY VEXO_PCH_HOST_${kind} ${_host})
  endif()
  if(_host)
    target_precompile_headers(${target} REUSE_FROM ${_host})
  else()
    target_precompile_headers(${target} PRIVATE ${_vexo_pch_${kind}})
    set_property(GLOBAL PROPERTY VEXO_PCH_HOST_${kind} ${target})
  endif()
endfunction()
