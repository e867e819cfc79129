# ncx_unity_groups(TARGET...)
#
# Compiles a target's sources in groups of one folder, one compile each: the
# headers they share are parsed once. cmake/unity_groups.py picks files no
# other file of the group can see a difference from (none names another's
# file-scope helper, type or macro); the rest compile alone. It runs again
# whenever a source changes, so a new helper that would clash takes its file
# out of the group instead of breaking or changing the compile.
function(ncx_unity_groups)
  if(NOT NCX_UNITY)
    return()
  endif()
  find_program(NCX_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
  set(script ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py)
  foreach(target ${ARGN})
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(srcs "")
    foreach(s ${sources})
      get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${dir})
      if(abs MATCHES "\\.cc$")
        list(APPEND srcs ${abs})
      endif()
    endforeach()
    list(LENGTH srcs n)
    if(n LESS 2)
      continue()
    endif()
    set(out ${CMAKE_BINARY_DIR}/unity/${target}.cmake)
    execute_process(
      COMMAND ${NCX_PYTHON3} ${script} ${out} ${target} 12
              ${PROJECT_SOURCE_DIR}/drivers ${PROJECT_SOURCE_DIR}/platform
              ${PROJECT_SOURCE_DIR}/card ${PROJECT_SOURCE_DIR}/hwdef
              ${PROJECT_SOURCE_DIR}/module ${PROJECT_SOURCE_DIR}/tools
              -- ${srcs}
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Unity groups of ${target} not made: ${err}")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${srcs} ${script})
    include(${out})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # A file-local type in a struct of a grouped file is to GCC one "from a
    # header" (the group's compile includes each file), as in the tests.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endforeach()
endfunction()

# ncx_module_pch(TARGET)
#
# The platform's kernel-style headers (plat/kernel.h and what it takes in,
# and the <cstring> and <cstdio> most files add) are some 80 % of the lines
# a module's compile reads and a third of its CPU: precompiled once per
# module target with that target's own options (NCX_NS among them, so never
# shared between modules), and taken by each of its compiles first. Only
# headers every module file may see: include-guarded and configured by no
# macro a file sets before them (no module source defines one before its
# first include). Built here rather than by target_precompile_headers,
# whose header marks what it includes as system headers: their warnings,
# and those of their macros expanded in module code, would no longer be
# errors. -Winvalid-pch with -Werror makes a header GCC would not take an
# error, never a silent loss. With ccache the modules compile as before
# (it caches no compile that uses a precompiled header unless told to
# overlook time macros, which the modules use).
option(NCX_MODULE_PCH "Precompile the platform's headers for each module" ON)
function(ncx_module_pch target)
  if(NOT NCX_MODULE_PCH OR CCACHE_PROGRAM OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # The header costs about four compiles' worth of its saving to build:
  # a module of a few files (the tests' own) compiles without it.
  get_target_property(srcs ${target} SOURCES)
  list(LENGTH srcs nsrc)
  if(nsrc LESS 6)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_pch)
  set(hdr ${dir}/ncx_module_pch.h)
  file(CONFIGURE OUTPUT ${hdr} CONTENT
       "// The platform's headers, precompiled for ${target}.\n#include <cstring>\n#include <cstdio>\n#include \"plat/kernel.h\"\n#include \"plat/seq_file.h\"\n")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  # The target's options less the two this adds (the header takes itself
  # in otherwise).
  set(opts "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,EXCLUDE,ncx_module_pch|^-Winvalid-pch$>")
  set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(incs "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(pic "")
  if(CMAKE_POSITION_INDEPENDENT_CODE)
    set(pic -fPIC)
  endif()
  add_custom_command(OUTPUT ${hdr}.gch
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
            "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>" ${pic} -fvisibility=hidden
            -fvisibility-inlines-hidden ${opts} -std=c++20 -Winvalid-pch
            -MD -MF ${hdr}.d -x c++-header ${hdr} -o ${hdr}.gch
    DEPENDS ${hdr}
    DEPFILE ${hdr}.d
    COMMENT "Precompiling the platform's headers for ${target}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${target}_pch DEPENDS ${hdr}.gch)
  add_dependencies(${target} ${target}_pch)
  target_compile_options(${target} PRIVATE -Winvalid-pch "SHELL:-include ${hdr}")
endfunction()

# ncx_shared_group(NAME SOURCES src... [INCLUDES dirs...])
#
# Records a group of sources that several modules build (the port layer,
# the card services, ...). It compiles nothing by itself: each module that
# lists the group under SHARED compiles it into itself, in its own
# namespace (the sources write `namespace NCX_NS`), so each module has its
# own copy of the group's state, as separately loaded modules do. INCLUDES
# are the group's public header folders.
function(ncx_shared_group NAME)
  cmake_parse_arguments(G "" "" "SOURCES;INCLUDES" ${ARGN})
  set_property(GLOBAL PROPERTY NCX_GROUP_${NAME}_SOURCES ${G_SOURCES})
  set_property(GLOBAL PROPERTY NCX_GROUP_${NAME}_INCLUDES ${G_INCLUDES})
  set_property(GLOBAL PROPERTY NCX_GROUP_${NAME} ON)
endfunction()

# ncx_add_module(NAME SOURCES src... [EXPORTS files...] [LIBS libs...]
#                [INCLUDES dirs...] [SHARED groups...])
#
# Compiles the sources once (position independent) and builds from them:
#   NAME_static  a static library that tests link;
#   NAME         the loadable shared object build/lib/NAME.so.
# EXPORTS are linker version-script fragments listing the symbols the shared
# object makes visible besides its descriptor; everything else stays hidden.
# LIBS are linked into both. SHARED lists groups of ncx_shared_group, whose
# sources are compiled with the module's own (NCX_NS=NAME, the module's
# include folders and the group's), and libraries compiled once (ncx_util),
# linked into both like LIBS. A module that builds a group passes NCX_NS on
# to the users of NAME_static, so a test sees the group's headers in the
# module's namespace.
function(ncx_add_module NAME)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;INCLUDES;EXPORTS;SHARED" ${ARGN})
  set(group_sources "")
  set(group_includes "")
  set(group_libs "")
  foreach(g ${M_SHARED})
    get_property(is_group GLOBAL PROPERTY NCX_GROUP_${g})
    if(is_group)
      get_property(gs GLOBAL PROPERTY NCX_GROUP_${g}_SOURCES)
      get_property(gi GLOBAL PROPERTY NCX_GROUP_${g}_INCLUDES)
      list(APPEND group_sources ${gs})
      list(APPEND group_includes ${gi})
    elseif(TARGET ${g})
      list(APPEND group_libs ${g})
    else()
      message(FATAL_ERROR "${NAME}: ${g} is neither a shared group nor a library")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES group_includes)
  set(M_SOURCES ${M_SOURCES} ${group_sources})
  set(M_INCLUDES ${M_INCLUDES} ${group_includes})
  set(M_LIBS ${M_LIBS} ${group_libs})
  add_library(${NAME}_obj OBJECT ${M_SOURCES})
  target_link_libraries(${NAME}_obj PUBLIC ncxplat ${M_LIBS})
  target_include_directories(${NAME}_obj PUBLIC ${M_INCLUDES})
  # Code shared by several modules writes `namespace NCX_NS`: each module
  # builds it into its own namespace.
  target_compile_definitions(${NAME}_obj PRIVATE NCX_NS=${NAME})
  set_target_properties(${NAME}_obj PROPERTIES CXX_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
  ncx_unity_groups(${NAME}_obj)
  ncx_module_pch(${NAME}_obj)
  # The drivers' work is most of what the sanitized tests spend: at -O1, as
  # the platform and the card models, the AddressSanitizer runs cost far less
  # for a build that costs little more (ASan still sees every access).
  if(NCX_SANITIZE STREQUAL "address")
    target_compile_options(${NAME}_obj PRIVATE -O1)
  endif()

  add_library(${NAME}_static STATIC $<TARGET_OBJECTS:${NAME}_obj>)
  target_link_libraries(${NAME}_static PUBLIC ncxplat ${M_LIBS})
  target_include_directories(${NAME}_static PUBLIC ${M_INCLUDES})
  # A program that links two such modules names neither's shared code and
  # sets NCX_TWO_MODULES, so it gets no NCX_NS from either.
  if(group_sources)
    target_compile_definitions(${NAME}_static INTERFACE
      $<$<NOT:$<BOOL:$<TARGET_PROPERTY:NCX_TWO_MODULES>>>:NCX_NS=${NAME}>)
  endif()

  add_library(${NAME} MODULE $<TARGET_OBJECTS:${NAME}_obj>)
  set_target_properties(${NAME} PROPERTIES PREFIX "" OUTPUT_NAME ${NAME})
  target_link_libraries(${NAME} PRIVATE ncxplat ${M_LIBS})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.map)
  set(body "")
  foreach(e ${M_EXPORTS})
    file(READ ${e} part)
    string(APPEND body "${part}\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${e})
  endforeach()
  file(WRITE ${script} "{\n  global:\n    plat_module_descriptor;\n${body}\n  local: *;\n};\n")
  # -Bsymbolic: a module's own calls never bind to a same-named symbol of
  # another module loaded before it.
  target_link_options(${NAME} PRIVATE -Wl,--version-script=${script} -Wl,-Bsymbolic)
  add_dependencies(ncx_all ${NAME})
endfunction()

# The compile options of test code (ncx_add_test's binaries and the
# precompiled header they share): optimising and describing the tests' own
# code (GoogleTest's assertions above all) cost most of the build; -O0 -g1
# takes over a third off -O2 -g (-O1 a third), and the code under test keeps
# the build's flags. Under ThreadSanitizer too: the runs' cost is the
# drivers', which keep -O1.
function(ncx_test_compile_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0;-g1>")
  if(NCX_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # UndefinedBehaviorSanitizer's checks are two fifths of a test file's
  # AddressSanitizer compile and look at the test's own arithmetic; the code
  # under test keeps them all. The tests keep AddressSanitizer, and the
  # checks on values they read back from that code (bool, enum).
  if(NCX_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined -fsanitize=bool,enum)
  endif()
  # ccache caches a compile that uses a precompiled header only when told
  # the header's macros and time stamps are not a difference; test code
  # names no __DATE__ (the modules do, and keep the default).
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
endfunction()

# ncx_test_pch: GoogleTest's header and the standard headers many test
# files add to it (<thread>, <cstring>, <filesystem>, ...), parsed once per
# build folder. Parsing GoogleTest's is about a third of a test file's
# optimised compile, the standard ones a fifth of what is left; one header
# shared by every test binary is parsed once, where a header per binary
# would be parsed as often as before. Only headers that define no macro a
# test could trip on: the drivers' and the platform's stay out. It is built
# with the tests' options (GCC
# takes a header built with others as invalid, and CMake's -Winvalid-pch
# makes that an error rather than a silent loss): a program, as the test
# binaries are (-fPIE, not a library's -fPIC).
function(ncx_test_pch_target)
  set(src ${CMAKE_BINARY_DIR}/ncx_test_pch.cc)
  # Rewritten only when it changes: no rebuild on each configure.
  file(CONFIGURE OUTPUT ${src} CONTENT "// Builds the tests' precompiled header; runs nothing.\nint main() { return 0; }\n")
  add_executable(ncx_test_pch ${src})
  target_link_libraries(ncx_test_pch PRIVATE GTest::gtest)
  ncx_test_compile_options(ncx_test_pch)
  set(std_headers <gtest/gtest.h> <algorithm> <chrono> <cstring> <deque> <filesystem> <fstream>
                  <random> <thread>)
  target_precompile_headers(ncx_test_pch PRIVATE ${std_headers})
  # The second generation's tests (binaries linking ncxv2_static and not
  # ncxv3_static) share a header with the platform's, the port layer's and
  # the scheduler's headers too: they are some two fifths of such a file's
  # compile, and every one of those files reads the platform's and most
  # the rest, so nothing a file defines comes before them. The headers are
  # include-guarded and have one name in the tree; a macro clash would not
  # compile. As GoogleTest's, they count as system headers here: their own
  # warnings are the module builds' to report.
  if(TARGET ncxv2_static)
    set(src2 ${CMAKE_BINARY_DIR}/ncx_test_pch_v2.cc)
    file(CONFIGURE OUTPUT ${src2} CONTENT "// Builds the second generation's tests' precompiled header.\nint main() { return 0; }\n")
    add_executable(ncx_test_pch_v2 ${src2})
    target_link_libraries(ncx_test_pch_v2 PRIVATE ncxv2_static ncxcard ncx_test_support GTest::gtest)
    ncx_test_compile_options(ncx_test_pch_v2)
    target_precompile_headers(ncx_test_pch_v2 PRIVATE ${std_headers}
      [["plat/kernel.h"]] [["plat/log.h"]] [["plat/module.h"]] [["plat/seq_file.h"]]
      [["fmm_debug.h"]] [["test_support.h"]] [["card/gen2.h"]] [["port_card.h"]]
      [["port_services.h"]] [["enor.h"]] [["sch_ops.h"]])
  endif()
endfunction()

# ncx_add_test(NAME SOURCES src... LIBS libs... [THREADED] [SOAK suite...]
#              [NOT_TSAN suite...])
# THREADED tests also run under ThreadSanitizer in CI (and only they are
# built there). SOAK names the suites that are long workloads: they carry
# the label `soak` too, and CI runs them in the optimised build only (the
# sanitized presets exclude the label). NOT_TSAN names suites of a THREADED
# binary whose threads meet nowhere the others do not: they carry the label
# `not_tsan`, which the ThreadSanitizer preset leaves out; the other two
# builds run them. `NOT_TSAN ALL suite...` names every suite of the binary:
# ThreadSanitizer does not build it then, and the other builds' listing
# stops at a suite not named (a new suite is judged, not left out unseen).
# ncx_test_object(TARGET SOURCE): TARGET (an object library) holds SOURCE, a
# product file some tests list, compiled once for all of them: a test that
# lists SOURCE links TARGET instead.
function(ncx_test_object target source)
  set_property(GLOBAL PROPERTY NCX_TEST_OBJECT_${source} ${target})
endfunction()

function(ncx_add_test NAME)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS;SOAK;NOT_TSAN" ${ARGN})
  set(srcs "")
  foreach(src ${T_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_property(obj GLOBAL PROPERTY NCX_TEST_OBJECT_${abs})
    if(obj)
      list(APPEND T_LIBS ${obj})
    else()
      list(APPEND srcs ${src})
    endif()
  endforeach()
  set(T_SOURCES ${srcs})
  set(not_tsan_all OFF)
  if(T_NOT_TSAN)
    list(GET T_NOT_TSAN 0 first)
    if(first STREQUAL "ALL")
      set(not_tsan_all ON)
      list(REMOVE_AT T_NOT_TSAN 0)
    endif()
  endif()
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} ncx_test_support GTest::gtest GTest::gmock)
  ncx_test_compile_options(${NAME})
  set(pch ncx_test_pch)
  if(TARGET ncx_test_pch_v2 AND ncxv2_static IN_LIST T_LIBS AND NOT ncxv3_static IN_LIST T_LIBS)
    set(pch ncx_test_pch_v2)
  endif()
  target_precompile_headers(${NAME} REUSE_FROM ${pch})
  # Sources from outside tests/ (a tool's helper) are product code: they
  # see neither GoogleTest's names nor the other test files.
  foreach(src ${T_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    if(NOT abs MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      # ...and keep every check of the code under test.
      if(NCX_SANITIZE STREQUAL "address")
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=undefined)
      endif()
    endif()
  endforeach()
  # A binary of several test files compiles them as one: the headers they
  # share are most of what each costs. Sources from outside tests/ keep
  # their own object.
  list(LENGTH T_SOURCES nsrc)
  if(nsrc GREATER 1)
    # Fixtures in anonymous namespaces are then "from a header" to GCC,
    # which warns about the tests deriving from them; in one file they are not.
    set_target_properties(${NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${NAME} PRIVATE -Wno-subobject-linkage)
    foreach(src ${T_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE)
      if(NOT abs MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  # One label each: discovered tests do not carry a list of labels.
  set(label unit)
  if(T_THREADED AND NOT (not_tsan_all AND NCX_SANITIZE STREQUAL "thread"))
    set(label threaded)
    add_dependencies(ncx_threaded_tests ${NAME})
  elseif(NCX_SANITIZE STREQUAL "thread")
    # ThreadSanitizer runs the threaded tests only: the others are not built
    # by default there.
    set_target_properties(${NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # One CTest test per suite, listed when the binary is linked.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_suites.cmake)
  string(REPLACE ";" "," soak "${T_SOAK}")
  string(REPLACE ";" "," not_tsan "${T_NOT_TSAN}")
  add_custom_command(TARGET ${NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXE=$<TARGET_FILE:${NAME}> -D OUT=${list_file}
            -D LABEL=${label} -D SOAK=${soak} -D NOT_TSAN=${not_tsan} -D NOT_TSAN_ALL=${not_tsan_all}
            -D NAME=${NAME} -D WORKDIR=${CMAKE_BINARY_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/NcxSuites.cmake
    VERBATIM)
  # A binary not built yet shows as one failing test rather than none.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [=[${list_file}]=])\n  include([=[${list_file}]=])\n"
       "else()\n  add_test([=[${NAME}_NOT_BUILT]=] [=[${NAME}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
