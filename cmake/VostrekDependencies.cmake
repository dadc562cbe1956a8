find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(SQLiteCpp CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
if(NOT VOSTREK_FUZZ)
  find_package(lbug 0.14.3 REQUIRED)
endif()
if(VOSTREK_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(VOSTREK_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# One test binary per component; discovery runs at test time so a build on
# a loaded machine does not time out enumerating tests.
function(vostrek_test_binary name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main vostrek_options)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <string_view> <vector> <expected>
                            <optional> <variant> <map>)
  # Test batches repeat the same gtest, Asio and JSON instantiations in every
  # object; bigger batches compile each copy fewer times.
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${VOSTREK_UNITY_TEST_BATCH})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endfunction()

# The program a test binary starts, named to it as the `define` text: the
# optimized one built beside a Debug build (VOSTREK_PROGRAMS_DIR), else this
# build's own `program` target. The program's variable, read when the test
# runs, names another (testing/programs.h).
function(vostrek_tested_program test_binary define program path)
  if(VOSTREK_PROGRAMS_DIR)
    add_dependencies(${test_binary} optimized_programs)
    target_compile_definitions(${test_binary} PRIVATE ${define}="${VOSTREK_PROGRAMS_DIR}/${path}")
  elseif(TARGET ${program})
    add_dependencies(${test_binary} ${program})
    target_compile_definitions(${test_binary} PRIVATE ${define}="$<TARGET_FILE:${program}>")
  endif()
endfunction()
