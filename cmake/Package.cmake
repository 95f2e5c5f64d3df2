# One directory is one package: a static library named after the directory,
# built from every .cpp beside it, and a test binary from its *_test.cpp.
#
#   zk_package(DEPS <libs...> [TEST_DEPS <libs...>])
function(zk_package)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC
    ${PROJECT_SOURCE_DIR}/internal/pkg-zelkor
    ${PROJECT_SOURCE_DIR}/internal/services)
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests AND QUORVAN_TESTS)
    zk_test(${name}_test SOURCES ${tests} DEPS ${name} ${P_TEST_DEPS})
  endif()
endfunction()

# A cross build's tests start our programs under the emulator the toolchain
# names: the test sandbox (test/testing) and the demo script read it from
# QUORVAN_EMULATOR.
set(QUORVAN_TEST_PROPERTIES "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(QUORVAN_TEST_PROPERTIES ENVIRONMENT "QUORVAN_EMULATOR=${emulator}")
endif()

# A GoogleTest binary registered with CTest. Tests learn where the sources and
# the built binaries are through two definitions.
#
#   zk_test(<name> SOURCES <files...> DEPS <libs...>)
function(zk_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quorvan_gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 ${QUORVAN_TEST_PROPERTIES})
endfunction()
