# A module is every .cpp below its folder, compiled into one static library.
function(yorv_module name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC "${dir}")
endfunction()

# A test module: every *_test.cpp below the folder becomes one GoogleTest
# program; files named *_pg_test.cpp need a real PostgreSQL cluster and go into a
# second program labelled "pg" so the test script can run them as an
# unprivileged user.
function(yorv_test_module name dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  file(GLOB_RECURSE _pg CONFIGURE_DEPENDS "${dir}/*_pg_test.cpp")
  file(GLOB_RECURSE _support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  set(_plain ${_all})
  if(_pg)
    list(REMOVE_ITEM _plain ${_pg})
  endif()
  if(_plain)
    add_executable(${name} ${_plain} ${_support})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE "${dir}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
  if(_pg)
    add_executable(${name}Pg ${_pg} ${_support})
    target_link_libraries(${name}Pg PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name}Pg PRIVATE "${dir}")
    gtest_discover_tests(${name}Pg DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pg)
  endif()
endfunction()
