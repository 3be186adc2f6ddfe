# Helpers for servers of the other architectures: the helper-only executable
# (cmake/helper) cross-compiled, fully static, for every architecture of the
# table below whose Debian cross compiler is installed, into
# BUILD/helpers/corvane-ARCH; installed into lib/corvane/helpers. With the
# emulator of qemu-user-static, the helper unit tests run once more against
# each of them.
option(CORVANE_CROSS_HELPERS "Cross-build the server helpers for the architectures whose cross compiler is installed" ON)
set(CORVANE_CROSS_JOBS 4 CACHE STRING "Parallel jobs of each cross build (they run one after another)")

# uname -m name (as kHelperArchs in src/config/helpers.hpp spells it),
# compiler prefix, qemu-user name
set(CORVANE_CROSS_TABLE
  "x86_64 x86_64-linux-gnu x86_64"
  "aarch64 aarch64-linux-gnu aarch64"
  "armv7l arm-linux-gnueabihf arm"
  "riscv64 riscv64-linux-gnu riscv64")

set(CORVANE_FOREIGN_HELPERS "")
if(CORVANE_CROSS_HELPERS)
  include(ExternalProject)
  foreach(row ${CORVANE_CROSS_TABLE})
    separate_arguments(row)
    list(GET row 0 arch)
    list(GET row 1 prefix)
    list(GET row 2 qemu)
    if(arch STREQUAL CMAKE_SYSTEM_PROCESSOR)
      continue()
    endif()
    find_program(CORVANE_CXX_${arch} ${prefix}-g++)
    if(NOT CORVANE_CXX_${arch})
      message(STATUS "corvane: no ${prefix}-g++, so no helper for ${arch} servers")
      continue()
    endif()
    # A compiler without its C library (a partial install) would break the
    # whole build: it must link a static threaded C++ program first.
    if(NOT DEFINED CORVANE_CXX_${arch}_LINKS)
      file(WRITE ${CMAKE_BINARY_DIR}/cross/probe.cpp "#include <thread>\nint main() { std::thread([] {}).join(); }\n")
      execute_process(COMMAND ${CORVANE_CXX_${arch}} -std=c++20 -static -pthread ${CMAKE_BINARY_DIR}/cross/probe.cpp
                              -o ${CMAKE_BINARY_DIR}/cross/probe-${arch}
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(CORVANE_CXX_${arch}_LINKS ON CACHE INTERNAL "")
      else()
        set(CORVANE_CXX_${arch}_LINKS OFF CACHE INTERNAL "")
      endif()
    endif()
    if(NOT CORVANE_CXX_${arch}_LINKS)
      message(STATUS "corvane: ${CORVANE_CXX_${arch}} cannot link a static program, so no helper for ${arch} servers")
      continue()
    endif()
    set(out ${CMAKE_BINARY_DIR}/helpers/corvane-${arch})
    ExternalProject_Add(corvane_helper_${arch}
      SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/helper
      BINARY_DIR ${CMAKE_BINARY_DIR}/cross/${arch}
      CMAKE_ARGS
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_SYSTEM_NAME=Linux
        -DCMAKE_SYSTEM_PROCESSOR=${arch}
        -DCMAKE_CXX_COMPILER=${CORVANE_CXX_${arch}}
        -DCORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DCORVANE_VERSION=${PROJECT_VERSION}
        -DCORVANE_HELPER_ARCH=${arch}
        -DCORVANE_WERROR=${CORVANE_WERROR}
        -DCORVANE_HELPER_OUTPUT_DIR=${CMAKE_BINARY_DIR}/helpers
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${CORVANE_CROSS_JOBS}
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${out}
      INSTALL_COMMAND ""
      # One cross build at a time (Ninja's console pool), each with its own jobs.
      USES_TERMINAL_CONFIGURE ON
      USES_TERMINAL_BUILD ON)
    install(PROGRAMS ${out} DESTINATION lib/corvane/helpers)
    list(APPEND CORVANE_FOREIGN_HELPERS ${arch})

    # The helper unit tests against this helper, run by qemu-ARCH-static.
    find_program(CORVANE_QEMU_${arch} qemu-${qemu}-static)
    if(CORVANE_TESTS AND CORVANE_QEMU_${arch})
      foreach(t helper_socks_test helper_udp_test)
        add_test(NAME unit.${t}.${arch} COMMAND ${t})
        set_tests_properties(unit.${t}.${arch} PROPERTIES
          TIMEOUT 300 LABELS "unit;cross"
          ENVIRONMENT "CORVANE_TEST_HELPER=${out};CORVANE_TEST_EMULATOR=${CORVANE_QEMU_${arch}}")
      endforeach()
    endif()
  endforeach()
endif()
message(STATUS "corvane: helpers for other servers: ${CORVANE_FOREIGN_HELPERS}")
