# One static library per package, its sources found under the package folder.
# Files named main.cpp are entry points of executables and stay out of the library.
# Optional further arguments are regular expressions of paths to leave out.
function(sonavel_package name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(_re IN LISTS ARGN)
    list(FILTER _srcs EXCLUDE REGEX "${_re}")
  endforeach()
  if(NOT _srcs)
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_stub} "namespace { [[maybe_unused]] int unused_${name} = 0; }\n")
    set(_srcs ${_stub})
  endif()
  add_library(${name} STATIC ${_srcs})
endfunction()

# One test executable per package, from every .cpp file of its test folder.
function(sonavel_test_suite name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_link_libraries(${name} PRIVATE sonavel_test_support ${ARGN} GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 1200)
endfunction()
