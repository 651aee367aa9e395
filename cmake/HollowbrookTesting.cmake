# Shared test plumbing: GoogleTest from Debian's packages, tests registered
# with CTest at run time so that the build does not execute test binaries.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# hbk_add_gtest(<name> SOURCES <files...> LIBRARIES <targets...> [LABELS <labels...>]
#               [ENVIRONMENT <VAR=value...>] [PROPERTIES <test property> <value> ...])
function(hbk_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS;ENVIRONMENT;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  # An empty value would shift the pairs after it: pass only those given.
  set(properties ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()
