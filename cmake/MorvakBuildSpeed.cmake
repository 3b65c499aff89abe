# What keeps a full build of every preset affordable on a small machine (see scripts/test.sh):
# a compiler cache, a fast linker, precompiled third-party headers, unity batches, no debug
# information and no UBSan pointer checks in the test programs' own sources, and a compile-only mode
# for the thread-safety pass.
# The sanitized presets (CMakePresets.json) compile everything at -Og instead of -O1: a library
# source compiles in about a quarter less time (the ASan tree as a whole in 6 % less), with the
# same instrumentation (the sanitizers check every access the code still makes), and the suites
# take the same CPU.
# None of it drops a test or a check on the product code; each part can be switched off.

# Huge pages for the compilers, assemblers and linkers (cmake/hugepages-preload.c): fewer page
# faults make a compile a few percent cheaper on the virtual machines this runs on (the figures are
# in the preload's source). The preload is built with the C compiler when the tree is configured
# and given to the tools by the launchers below (the ccache launcher, or the plain one where ccache
# is missing, and the linker launcher), so the programs the tree builds and the tests run never
# carry it. Where it cannot be built, the launchers run the tools as they are. A cross build has
# none: its C compiler makes code for the target, which the host's tools cannot load.
option(MORVAK_HUGEPAGES "Give the build's compilers and linkers transparent huge pages" ON)
set(MORVAK_HUGEPAGES_PRELOAD "")
if(MORVAK_HUGEPAGES AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  set(preload ${CMAKE_BINARY_DIR}/libmorvak-build-hugepages.so)
  set(preload_source ${CMAKE_CURRENT_LIST_DIR}/hugepages-preload.c)
  if(NOT EXISTS ${preload} OR ${preload_source} IS_NEWER_THAN ${preload})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${preload} ${preload_source}
      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      file(REMOVE ${preload})
    endif()
  endif()
  if(EXISTS ${preload})
    set(MORVAK_HUGEPAGES_PRELOAD ${preload})
  endif()
endif()
set(MORVAK_HUGEPAGES_ENV ${CMAKE_BINARY_DIR}/hugepages-env.sh)
configure_file(${CMAKE_CURRENT_LIST_DIR}/hugepages-env.sh.in ${MORVAK_HUGEPAGES_ENV} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/hugepages-launcher.sh.in ${CMAKE_BINARY_DIR}/hugepages-launcher
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

# ccache as the compiler launcher, its folder outside the work tree (ccache's own default,
# ~/.cache/ccache, unless CCACHE_DIR says otherwise), through a small launcher script
# (cmake/ccache-launcher.sh.in) that sets what ccache needs here: paths hashed relative to the
# source folder, compiles that make or use the precompiled headers below cached, the include
# list taken from the compiler's dependency files, and precompiled headers hashed through a
# checksum file beside them. With ccache's defaults, a cold build cost a sixth more than one
# without it (every source preprocessed a second time and each precompiled header of up to
# 200 MB hashed again per source) and a cache hit about two seconds; now a cold build costs
# about what one without ccache does and a hit a few hundredths of a second. A launcher given
# by the user is kept.
option(MORVAK_CCACHE "Compile through ccache when it is installed" ON)
if(MORVAK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(MORVAK_CCACHE_PROGRAM ccache)
  if(MORVAK_CCACHE_PROGRAM)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/ccache-launcher.sh.in ${CMAKE_BINARY_DIR}/ccache-launcher
      @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_BINARY_DIR}/ccache-launcher)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_BINARY_DIR}/ccache-launcher)
  endif()
endif()
# The huge-pages launcher for the linkers, and for the compilers that ccache does not launch (a
# launcher given by the user is kept).
if(MORVAK_HUGEPAGES_PRELOAD)
  foreach(language C CXX)
    foreach(tool COMPILER LINKER)
      if(NOT CMAKE_${language}_${tool}_LAUNCHER)
        set(CMAKE_${language}_${tool}_LAUNCHER ${CMAKE_BINARY_DIR}/hugepages-launcher)
      endif()
    endforeach()
  endforeach()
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

# morvak_syntax_check(<target>...): the thread-safety pass over code outside the library (the
# stand-ins, the USB simulator). Their own targets link, which nothing in a syntax-only tree can, so
# each gets a twin object library <target>_tsa with its C++ sources, include folders, definitions,
# options and link libraries (for what those give: include folders, system ones kept as such),
# checked like the library.
function(morvak_syntax_check)
  if(NOT MORVAK_SYNTAX_ONLY)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    set(files "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cpp$" AND NOT source MATCHES "^\\$<")
        if(NOT IS_ABSOLUTE ${source})
          set(source ${folder}/${source})
        endif()
        list(APPEND files ${source})
      endif()
    endforeach()
    add_library(${target}_tsa OBJECT ${files})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
      get_target_property(value ${target} ${property})
      if(NOT value)
        continue()
      endif()
      if(property STREQUAL "INCLUDE_DIRECTORIES")
        target_include_directories(${target}_tsa PRIVATE ${value})
      elseif(property STREQUAL "COMPILE_DEFINITIONS")
        target_compile_definitions(${target}_tsa PRIVATE ${value})
      elseif(property STREQUAL "COMPILE_OPTIONS")
        target_compile_options(${target}_tsa PRIVATE ${value})
      else()
        target_link_libraries(${target}_tsa PRIVATE ${value})
      endif()
    endforeach()
    morvak_syntax_only(${target}_tsa)
  endforeach()
endfunction()

# Unity builds: the sources of a big target are compiled in batches of MORVAK_UNITY_BATCH, each
# batch as one source, so that the heavy headers and their templates are parsed and instantiated
# once per batch instead of once per source (the library's compile work falls to about a third).
# What a batch still repeats is the work on what its sources share: the headers beyond the
# precompiled ones, and the inline functions and templates they instantiate, compiled again in
# every batch. Batches of 24 sources repeat it half as often as batches of 12: the library's
# batches in the TSan tree took 146 s of processor time instead of 180 s (a cold build of each,
# side by side on a loaded machine). They still leave enough units for two cores (the library's
# sources make eight) and keep a rebuild after one change affordable. Like the `tsa` pass, this
# needs names local to a source file to differ across the target's sources.
option(MORVAK_UNITY "Compile the library in unity batches" ON)
set(MORVAK_UNITY_BATCH 24 CACHE STRING "Sources per unity batch")

# morvak_unity(<target>... [BATCH <n>]): applies MORVAK_UNITY to the targets that exist in this
# configuration. The batches of a target are made equal in size (at most MORVAK_UNITY_BATCH sources
# each, or n where it is smaller), so that a target of 25 sources becomes two halves instead of 24
# and a straggler. A smaller BATCH is for a target whose batches grow dearer with their size (one
# source's heavy templates instantiated again for what the others bring).
function(morvak_unity)
  if(NOT MORVAK_UNITY OR MORVAK_SYNTAX_ONLY)
    return()
  endif()
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  set(batch ${MORVAK_UNITY_BATCH})
  if(U_BATCH AND U_BATCH LESS batch)
    set(batch ${U_BATCH})
  endif()
  foreach(target IN LISTS U_UNPARSED_ARGUMENTS)
    if(TARGET ${target})
      # The C++ sources that go into batches: not those CMake compiles alone, for their own
      # options, definitions or include folders.
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      set(count 0)
      foreach(source IN LISTS sources)
        set(alone FALSE)
        foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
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
      math(EXPR batches "(${count} + ${batch} - 1) / ${batch}")
      math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
    endif()
  endforeach()
endfunction()

# morvak_optimised_source(<target> <source> <option>...): compile options a source of the target
# needs only in an optimised build (-O3 for the loops written for the auto-vectoriser), the source
# then compiled alone. A source with options of its own never joins a unity batch, even where a
# generator expression makes them empty: in the Debug-based trees (the sanitizers, the thread-safety
# pass) each such source was compiled alone for nothing, parsing the library's headers once more
# (eight sources; the ASan tree's library took 203 s of processor time with them alone, 187 s with
# them in its batches, the thread-safety pass 64 s and 51 s). So in a single-configuration tree the
# options are set only when it is optimised, and elsewhere the source goes into a batch like any
# other.
function(morvak_optimised_source target source)
  if(CMAKE_CONFIGURATION_TYPES)
    list(TRANSFORM ARGN PREPEND "$<$<CONFIG:Release,RelWithDebInfo>:")
    list(TRANSFORM ARGN APPEND ">")
  elseif(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    return()
  endif()
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "${ARGN}" SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The test programs' own objects carry no debug information: sanitizer reports and backtraces
# still name each test function (from the symbol table), and gtest's own messages carry file and
# line; line tables cost a twentieth to a tenth of a test source's compile. They are compiled at
# -Og, which costs a third to a half less than -O2 and runs them about as fast (-O0 is no cheaper);
# what they test (the library, the stand-ins, the GUI layers) keeps the configuration's
# optimisation and debug information, the fakes they run on its optimisation, so the plain suite
# still tests the optimised library. The Debug configuration keeps its own flags for debugging a
# test; to step through a test in another tree, set MORVAK_TEST_DEBUG_FLAGS=-g1.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(morvak_test_debug_default "")
  set(morvak_test_opt_default "")
else()
  set(morvak_test_debug_default "-g0")
  set(morvak_test_opt_default "-Og")
endif()
set(MORVAK_TEST_DEBUG_FLAGS "${morvak_test_debug_default}" CACHE STRING
  "Debug-information flags added to test programs' own sources (empty: those of the configuration)")
set(MORVAK_TEST_OPT_FLAGS "${morvak_test_opt_default}" CACHE STRING
  "Optimisation flags added to test programs' own sources (empty: those of the configuration)")

# In a tree built with UBSan (-fsanitize=undefined), the test programs' own sources go without its
# checks of pointers and objects: vptr (every member call and downcast through a polymorphic object
# checked against the object's dynamic type), alignment, null, object-size and pointer-overflow
# (every memory access and pointer step). In test sources, which are full of fixtures, gmock objects,
# gtest's parameterised suites and expectation macros, these made up most of what UBSan adds to the
# compile: a sanitized test source took about a quarter longer with them than without (the vptr check
# alone up to a sixth). In test code they duplicate what catches the same faults anyway: ASan checks
# every access, a null access crashes the test, and test code makes no downcast that could be wrong
# without a test failing. The test sources keep ASan and UBSan's other checks (integer overflow and
# shifts, bounds, bool and enum loads, float casts, unreachable code). Everything the tests run on
# keeps the full set: the library (the product, its object model built on downcasts), the
# stand-ins, the GUI layers, the simulators, the tools and the test-support fakes. An inline
# function of the library's headers that a test also instantiates may be linked from the test's copy,
# without those checks.
# MORVAK_TEST_UBSAN_FULL=ON keeps the full set in test code as well.
option(MORVAK_TEST_UBSAN_FULL "Keep UBSan's pointer and object checks in test programs' own sources" OFF)
set(morvak_test_sanitize_flags "")
if(NOT MORVAK_TEST_UBSAN_FULL AND "${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=[^ ]*undefined")
  set(morvak_test_sanitize_flags "-fno-sanitize=vptr,alignment,null,object-size,pointer-overflow")
endif()

# In a tree built with ASan, executables are linked position-dependent (-no-pie). ASan gives every
# global of a sanitized object a padded copy with a descriptor pointing at it and at its name, so a
# test program that links the library's static archive carries about 700,000 relative relocations;
# in a position-independent executable the loader applies each of them at every start: about a
# third of a sanitized program's start and exit (0.70 s against 0.44 s of processor time for a
# program listing its cases, medians of 12 on a loaded machine). The sanitized suite starts each
# program at least twice per shard (its cases listed, then run), besides the servers and children
# the tests start. The shared libraries stay position-independent, and the sanitizers check the
# same accesses (a global's overflow is still reported): only where the executable is loaded
# changes.
if("${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=[^ ]*address")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# morvak_test_flags(<target>): the debug-information, optimisation and sanitizer flags of test
# programs' own sources.
function(morvak_test_flags target)
  target_compile_options(${target} PRIVATE ${MORVAK_TEST_DEBUG_FLAGS} ${MORVAK_TEST_OPT_FLAGS}
    ${morvak_test_sanitize_flags})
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

# morvak_links(<out var> <regex> <libs...>): whether any of the libraries, or what they link,
# is a target whose name matches (a program that links Qt cannot use a precompiled header made
# without Qt's flags).
function(morvak_links out regex)
  set(${out} FALSE PARENT_SCOPE)
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "${regex}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
        get_target_property(type ${lib} TYPE)
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          get_target_property(own ${lib} LINK_LIBRARIES)
          list(APPEND deps ${own})
        endif()
        list(FILTER deps EXCLUDE REGEX "NOTFOUND$|^\\$<")
        morvak_links(found "${regex}" ${deps})
        if(found)
          set(${out} TRUE PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endforeach()
endfunction()
