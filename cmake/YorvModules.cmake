# A module is every .cpp below its folder, compiled into one static library,
# a batch of files at a time (yorv_unity_sources below).
function(yorv_module name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  yorv_unity_sources(_srcs ${name} ${_srcs})
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${dir}")
endfunction()

# Source and test files compiled a batch at a time: each batch is one
# translation unit that includes its files, so the headers they share
# (GoogleTest, the standard library, the contract) are parsed, and their
# inline code generated and instrumented, once per batch instead of once per
# file. Two files of one batch therefore never define the same name at file
# scope (in an anonymous namespace or static): such helpers carry names
# particular to their file. The batch files name their sources by relative
# path, so that the compiler cache finds them again from a checkout in another
# folder. YORV_UNITY_BATCH=1 compiles every file on its own.
set(YORV_UNITY_BATCH 12 CACHE STRING "source or test files per translation unit (1: each file alone)")

function(yorv_unity_sources out name)
  set(_files ${ARGN})
  list(LENGTH _files _count)
  if(YORV_UNITY_BATCH LESS_EQUAL 1 OR _count LESS_EQUAL 1)
    set(${out} ${_files} PARENT_SCOPE)
    return()
  endif()
  # A batch holds whole folders, in the order of their paths, as many as fit
  # in YORV_UNITY_BATCH files; a larger folder is split into batches of its
  # own. A file added to a folder therefore changes its own batch, and the
  # ones after it only when that batch no longer holds it.
  # Files that read JSON (through the JSON layer's header or a header that
  # includes it) are packed apart from the rest: a change to that layer then
  # compiles their batches again, not nearly every batch.
  _yorv_json_headers(_json_headers)
  list(SORT _files)
  set(_folders "")
  set(_json_folders "")
  foreach(_f IN LISTS _files)
    get_filename_component(_here "${_f}" DIRECTORY)
    _yorv_includes_any(_reads "${_f}" "${_json_headers}")
    if(_reads)
      set(_here "json:${_here}")
    endif()
    string(MD5 _key "${_here}")
    if(NOT DEFINED _in_${_key})
      if(_reads)
        list(APPEND _json_folders "${_key}")
      else()
        list(APPEND _folders "${_key}")
      endif()
      set(_in_${_key} "")
    endif()
    list(APPEND _in_${_key} "${_f}")
  endforeach()
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.batches")
  set(_batches "")
  set(_batch "")
  set(_index 0)
  # The files that read JSON come after the rest, packed the same way; a
  # batch never holds both kinds.
  foreach(_group IN ITEMS _folders _json_folders)
    foreach(_key IN LISTS ${_group})
      list(LENGTH _batch _held)
      list(LENGTH _in_${_key} _more)
      math(EXPR _together "${_held} + ${_more}")
      if(_held GREATER 0 AND _together GREATER YORV_UNITY_BATCH)
        _yorv_write_batch()
      endif()
      foreach(_f IN LISTS _in_${_key})
        list(APPEND _batch "${_f}")
        list(LENGTH _batch _held)
        if(_held EQUAL YORV_UNITY_BATCH)
          _yorv_write_batch()
        endif()
      endforeach()
    endforeach()
    if(_batch)
      _yorv_write_batch()
    endif()
  endforeach()
  # A fixture in a file's anonymous namespace is, seen from the batch, in an
  # included file; that is as intended here (g++ warns of it, clang has no
  # such warning).
  set_source_files_properties(${_batches} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set(${out} ${_batches} PARENT_SCOPE)
endfunction()

# The names of the headers that bring in the JSON layer: YorvJSON.hpp and
# nlohmann/json.hpp, and every header of the tree that includes one of them,
# however indirectly. Found once per configure.
function(_yorv_json_headers out)
  get_property(_known GLOBAL PROPERTY YORV_JSON_HEADERS SET)
  if(_known)
    get_property(_names GLOBAL PROPERTY YORV_JSON_HEADERS)
    set(${out} "${_names}" PARENT_SCOPE)
    return()
  endif()
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/Sources/*.hpp" "${PROJECT_SOURCE_DIR}/Tests/*.hpp")
  set(_names "YorvJSON.hpp;json.hpp")
  set(_grew TRUE)
  while(_grew)
    set(_grew FALSE)
    foreach(_h IN LISTS _headers)
      get_filename_component(_name "${_h}" NAME)
      if(_name IN_LIST _names)
        continue()
      endif()
      _yorv_includes_any(_reads "${_h}" "${_names}")
      if(_reads)
        list(APPEND _names "${_name}")
        set(_grew TRUE)
      endif()
    endforeach()
  endwhile()
  set_property(GLOBAL PROPERTY YORV_JSON_HEADERS "${_names}")
  set(${out} "${_names}" PARENT_SCOPE)
endfunction()

# Whether the file includes a header of one of the given names.
function(_yorv_includes_any out file names)
  file(STRINGS "${file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "[<\"/]([^<\"/]+)[>\"]")
      if(CMAKE_MATCH_1 IN_LIST names)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Writes the files in _batch as batch number _index and empties _batch (a
# macro: it works on the variables of yorv_unity_sources).
macro(_yorv_write_batch)
  set(_text "")
  foreach(_member IN LISTS _batch)
    file(RELATIVE_PATH _rel "${_dir}" "${_member}")
    string(APPEND _text "#include \"${_rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${_dir}/batch${_index}.cpp" CONTENT "${_text}")
  list(APPEND _batches "${_dir}/batch${_index}.cpp")
  math(EXPR _index "${_index} + 1")
  set(_batch "")
endmacro()

# A test module: every *_test.cpp below the folder becomes one GoogleTest
# program; files named *_pg_test.cpp need a real PostgreSQL cluster and go into a
# second program labelled "pg" so the test script can run them as an
# unprivileged user.
function(yorv_test_module name dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  # The programs' main (Tests/common/TestMain.cpp), which tells a run with
  # skipped tests from a passed one; a program with a main of its own calls
  # testsupport::runAllTests from it. From a library, so that main is taken
  # only where the program has none.
  if(NOT TARGET YorvTestMain)
    add_library(YorvTestMain STATIC "${PROJECT_SOURCE_DIR}/Tests/common/TestMain.cpp"
                                    "${PROJECT_SOURCE_DIR}/Tests/common/TestRun.cpp")
    target_include_directories(YorvTestMain PUBLIC "${PROJECT_SOURCE_DIR}/Tests/common")
    target_link_libraries(YorvTestMain PUBLIC GTest::gtest)
  endif()
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB_RECURSE _pg CONFIGURE_DEPENDS "${dir}/*_pg_test.cpp")
  file(GLOB_RECURSE _support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  set(_plain ${_all})
  if(_pg)
    list(REMOVE_ITEM _plain ${_pg})
  endif()
  yorv_unity_sources(_plain ${name} ${_plain})
  yorv_unity_sources(_pg ${name}Pg ${_pg})
  if(_plain)
    add_executable(${name} ${_plain} ${_support})
    target_link_libraries(${name} PRIVATE ${T_LIBS} YorvTestMain GTest::gtest GTest::gmock)
    target_include_directories(${name} PRIVATE "${dir}")
    yorv_test_paths_header(${name})
    yorv_test_suites(${name} unit)
  endif()
  if(_pg)
    add_executable(${name}Pg ${_pg} ${_support})
    target_link_libraries(${name}Pg PRIVATE ${T_LIBS} YorvTestMain GTest::gtest GTest::gmock)
    target_include_directories(${name}Pg PRIVATE "${dir}")
    yorv_test_paths_header(${name}Pg)
    yorv_test_suites(${name}Pg pg)
  endif()
endfunction()

# The build's paths a test program uses (its helper programs, the bundle, the
# source tree) are kept out of its compile lines: an absolute path there would
# make every test file's object differ from one checkout to the next, and the
# compiler cache would serve no clone in another folder. Instead each call
# writes one small generated file defining the paths as variables
# (Tests/common/YorvTestPaths.hpp declares them), and the compile lines only
# map each name onto its variable, the same text in every checkout:
#   yorv_test_paths(<target> NAME "<path>" [NAME "<path>" ...])
function(yorv_test_paths target)
  get_property(_count TARGET ${target} PROPERTY YORV_TEST_PATHS_FILES)
  if(NOT _count)
    set(_count 0)
  endif()
  math(EXPR _count "${_count} + 1")
  set_property(TARGET ${target} PROPERTY YORV_TEST_PATHS_FILES ${_count})
  set(_pairs ${ARGN})
  set(_text "namespace yorv_test_paths {\n")
  set(_defines "")
  while(_pairs)
    list(POP_FRONT _pairs _name _value)
    string(APPEND _text "extern const char* const p_${_name};\nconst char* const p_${_name} = \"${_value}\";\n")
    list(APPEND _defines "${_name}=yorv_test_paths::p_${_name}")
  endwhile()
  string(APPEND _text "}  // namespace yorv_test_paths\n")
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.paths/paths${_count}.cpp")
  file(GENERATE OUTPUT "${_file}" CONTENT "${_text}" TARGET ${target})
  target_sources(${target} PRIVATE "${_file}")
  target_compile_definitions(${target} PRIVATE ${_defines})
endfunction()

# Every test program reads its paths' declarations first.
function(yorv_test_paths_header target)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/Tests/common")
  target_compile_options(${target} PRIVATE "SHELL:-include YorvTestPaths.hpp")
endfunction()

# Each GoogleTest suite of a test program is one CTest test: the program runs
# once per suite (--gtest_filter=<suite>.*), not once per test. A sanitized
# test program takes about half a second to start, most of it the address
# sanitizer registering its globals, and with some 1,600 tests that was
# paid some 1,600 times a run. The suites are listed after each link
# (cmake/YorvSuites.cmake) into "<program>[suites]_tests.cmake", which
# scripts/pg-test-env finds by that name.
function(yorv_test_suites target label)
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}[suites]_tests.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=$<TARGET_FILE:${target}>" -D "LABEL=${label}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "OUT=${_list}"
            -P "${PROJECT_SOURCE_DIR}/cmake/YorvSuites.cmake"
    VERBATIM)
  file(WRITE "${_include}"
    "if(EXISTS \"${_list}\")\n"
    "  include(\"${_list}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
