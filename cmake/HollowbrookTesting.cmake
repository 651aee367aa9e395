# Shared test plumbing: GoogleTest from Debian's packages, tests registered
# with CTest at run time so that the build does not execute test binaries.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# hbk_add_gtest(<name> SOURCES <files...> LIBRARIES <targets...> [LABELS <labels...>])
function(hbk_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
