# What keeps a full build of every preset affordable on a small machine (see scripts/test.sh):
# a compiler cache, a fast linker, precompiled third-party headers, line tables instead of full
# debug information in the test programs, and a compile-only mode for the thread-safety pass.
# None of it changes what is compiled or tested; each part can be switched off.

# ccache as the compiler launcher, its folder outside the work tree (ccache's own default,
# ~/.cache/ccache, unless CCACHE_DIR says otherwise). Paths under the source folder are hashed
# relative to it. pch_defines/time_macros let ccache cache compilations that use the
# precompiled headers below. A launcher given by the user is kept.
option(MORVAK_CCACHE "Compile through ccache when it is installed" ON)
if(MORVAK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(MORVAK_CCACHE_PROGRAM ccache)
  if(MORVAK_CCACHE_PROGRAM)
    set(morvak_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros ${MORVAK_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${morvak_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${morvak_launcher})
  endif()
endif()

# lld links the test programs, with their debug information, several times faster than ld.bfd.
option(MORVAK_LLD "Link with lld when it is installed" ON)
if(MORVAK_LLD)
  find_program(MORVAK_LLD_PROGRAM ld.lld)
  if(MORVAK_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The clang thread-safety pass needs no objects: with MORVAK_SYNTAX_ONLY the library's sources
# are only checked (-fsyntax-only; nothing can link in such a tree), all together as one unity
# source, so that the heavy headers and their templates are parsed once instead of once per
# source (about twenty times less work). Names local to a source file (anonymous namespace,
# static) must therefore differ across the library's sources.
option(MORVAK_SYNTAX_ONLY "Check the library's sources without generating code (nothing links)" OFF)

# morvak_syntax_only(<target>): applies MORVAK_SYNTAX_ONLY to the target.
function(morvak_syntax_only target)
  if(MORVAK_SYNTAX_ONLY)
    target_compile_options(${target} PRIVATE -fsyntax-only)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0
      DISABLE_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Unity builds: the sources of a big target are compiled in batches of MORVAK_UNITY_BATCH, each
# batch as one source, so that the heavy headers and their templates are parsed and instantiated
# once per batch instead of once per source (the library's compile work falls to about a third).
# Batches keep enough units for two cores and keep a rebuild after one change small. Like the
# `tsa` pass, this needs names local to a source file to differ across the target's sources.
option(MORVAK_UNITY "Compile the library in unity batches" ON)
set(MORVAK_UNITY_BATCH 12 CACHE STRING "Sources per unity batch")

# morvak_unity(<target>...): applies MORVAK_UNITY to the targets that exist in this configuration.
# The batches of a target are made equal in size (at most MORVAK_UNITY_BATCH sources each), so
# that a target of thirteen sources becomes two halves instead of twelve and a straggler.
function(morvak_unity)
  if(NOT MORVAK_UNITY OR MORVAK_SYNTAX_ONLY)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      # The C++ sources that go into batches: not those CMake compiles alone, for their own
      # options, definitions or include folders.
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      set(count 0)
      foreach(source IN LISTS sources)
        set(alone FALSE)
        foreach(property SKIP_UNITY_BUILD_INCLUDE COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                         INCLUDE_DIRECTORIES)
          get_source_file_property(value ${source} TARGET_DIRECTORY ${target} ${property})
          if(value)
            set(alone TRUE)
          endif()
        endforeach()
        if(NOT alone)
          math(EXPR count "${count} + 1")
        endif()
      endforeach()
      if(count LESS 2)
        continue()
      endif()
      math(EXPR batches "(${count} + ${MORVAK_UNITY_BATCH} - 1) / ${MORVAK_UNITY_BATCH}")
      math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
    endif()
  endforeach()
endfunction()

# The test programs' own objects carry line tables (enough for sanitizer reports, backtraces and
# stepping through lines) instead of full debug information, which took about a third of their
# compile time. They are compiled at -Og, which costs a third to a half less than -O2 and runs
# them about as fast; what they test (the library, the stand-ins, the GUI layers) and the fakes
# they run on keep the configuration's optimisation, so the plain suite still tests the
# optimised library. The Debug configuration keeps its own flags for debugging a test.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(morvak_test_debug_default "")
  set(morvak_test_opt_default "")
else()
  set(morvak_test_debug_default "-g1")
  set(morvak_test_opt_default "-Og")
endif()
set(MORVAK_TEST_DEBUG_FLAGS "${morvak_test_debug_default}" CACHE STRING
  "Debug-information flags added to test programs' own sources (empty: those of the configuration)")
set(MORVAK_TEST_OPT_FLAGS "${morvak_test_opt_default}" CACHE STRING
  "Optimisation flags added to test programs' own sources (empty: those of the configuration)")

# morvak_test_flags(<target>): the debug-information and optimisation flags of test programs.
function(morvak_test_flags target)
  target_compile_options(${target} PRIVATE ${MORVAK_TEST_DEBUG_FLAGS} ${MORVAK_TEST_OPT_FLAGS})
endfunction()

# Precompiled headers: the standard and Boost.Signals2 headers that nearly every source of the
# library and the tests includes, parsed once per target instead of once per source. Only
# third-party headers go in, so a source still has to include what it uses from this project.
option(MORVAK_PCH "Precompile the common third-party headers" ON)
set(MORVAK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring>
  <functional> <limits> <map> <memory> <mutex> <optional> <stdexcept> <string> <thread>
  <vector> <boost/signals2/connection.hpp> <boost/signals2/signal.hpp>)

# morvak_precompile_headers(<target> [<extra header>...]): C++ sources of the target get the
# common headers (and the extra ones) precompiled.
function(morvak_precompile_headers target)
  if(NOT MORVAK_PCH)
    return()
  endif()
  set(headers ${MORVAK_PCH_HEADERS} ${ARGN})
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
