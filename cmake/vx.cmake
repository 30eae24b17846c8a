# Shared build helpers.
include(GoogleTest)

set(VX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(VX_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs in the fuzz stage")

# VX_NATIVE: a plain host build (not cross, not sanitized, not fuzz). Host-only
# extras (benchmarks, kernel-module tests, tools using Debian libraries) key on it.
if(NOT CMAKE_CROSSCOMPILING AND NOT VX_SANITIZE AND NOT VX_FUZZ)
  set(VX_NATIVE ON)
else()
  set(VX_NATIVE OFF)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  set(VX_HOST ON)
else()
  set(VX_HOST OFF)
endif()
# VX_HOST_TOOLS: the host tools (vxwire, vxctl) and their tests, in the plain
# and the sanitized host build.
if(VX_HOST AND NOT VX_FUZZ)
  set(VX_HOST_TOOLS ON)
else()
  set(VX_HOST_TOOLS OFF)
endif()

# Command prefix that runs a target binary of this build (empty on the host,
# qemu-mips in the device build). Script tests get it as VX_EMU.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(JOIN " " VX_EMU ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
  set(VX_EMU "")
endif()

# A compiler cache speeds up rebuilds when the machine has one.
find_program(VX_CCACHE ccache)
if(VX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${VX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VX_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Werror)
if(VX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(VX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

# Adds every child folder of DIR that has a CMakeLists.txt, so new
# simulators, test groups and tools need no edit of a shared file.
function(vx_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(c IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${c}/CMakeLists.txt)
      add_subdirectory(${dir}/${c})
    endif()
  endforeach()
endfunction()

# vx_gtest(NAME SOURCES ... [LIBS ...] [LABELS label])
# A GoogleTest executable (output in build/tests/), each test case a CTest
# test. Linked with the test main and the allocation-failure hook.
# Discovered tests cannot carry list-valued properties (CMake splits them),
# so the environment is passed through the launcher (env VX_...=... [emulator])
# and a test group takes one label ("unit" when none is given).
function(vx_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} vxtest_main)
  list(LENGTH A_LABELS nlabels)
  if(nlabels GREATER 1)
    message(FATAL_ERROR "vx_gtest(${name}): one label only")
  elseif(nlabels EQUAL 0)
    set(A_LABELS unit)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;VX_BIN=${CMAKE_BINARY_DIR}/bin;VX_SRC=${CMAKE_SOURCE_DIR};VX_BUILD=${CMAKE_BINARY_DIR};VX_EMU=${VX_EMU};${CMAKE_CROSSCOMPILING_EMULATOR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES LABELS ${A_LABELS} TIMEOUT 300)
endfunction()

# vx_script_test(NAME COMMAND ... [NETNS] [MOUNTNS] [LABELS ...] [TIMEOUT s])
# An end-to-end test run by a script. NETNS/MOUNTNS wrap it in private
# network / mount namespaces (loopback is brought up inside NETNS), so fixed
# ports and paths never touch the machine. The script sees VX_BIN (built
# programs), VX_EMU (prefix to run them), VX_SRC and VX_BUILD.
function(vx_script_test name)
  cmake_parse_arguments(A "NETNS;MOUNTNS" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  set(wrap ${CMAKE_SOURCE_DIR}/scripts/in-ns.sh)
  set(flags "")
  if(A_NETNS)
    list(APPEND flags --net)
  endif()
  if(A_MOUNTNS)
    list(APPEND flags --mount)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${wrap} ${flags} -- ${A_COMMAND} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VX_BIN=${CMAKE_BINARY_DIR}/bin;VX_SRC=${CMAKE_SOURCE_DIR};VX_BUILD=${CMAKE_BINARY_DIR};VX_EMU=${VX_EMU};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/support/py;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# vx_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir)
# In the fuzz build: a libFuzzer binary run for VX_FUZZ_SECONDS from a copy
# of the checked-in corpus (label "fuzz"). In every other build: a replay
# binary that feeds each corpus file through the same entry point once, so
# the seeds are regression tests on the host, under sanitizers and on MIPS.
function(vx_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(VX_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${name})
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${name}> ${A_CORPUS} ${VX_FUZZ_SECONDS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_executable(${name}_replay ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME replay.${name} COMMAND ${name}_replay ${A_CORPUS})
    set_tests_properties(replay.${name} PROPERTIES LABELS "unit;replay" TIMEOUT 300)
  endif()
endfunction()
