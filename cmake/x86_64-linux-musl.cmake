# SPDX-License-Identifier: MIT
# Build against musl libc with Debian's musl-tools and the system's GCC,
# linked statically. musl ships no C++ library; the program needs none at
# run time, only libstdc++'s headers for <cstdio> and friends, which are put
# ahead of musl's own C headers.
#
# musl's pthread_join does not return for a thread that ended through the
# raw SYS_exit call, so the project refuses this build unless
# MULTIEXAMPLE_ALLOW_HANG is on (the musl preset sets it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "musl not found (${musl_specs}): install Debian's musl-tools")
endif()

find_program(MUSL_GCC musl-gcc REQUIRED)
set(CMAKE_C_COMPILER ${MUSL_GCC})
set(CMAKE_CXX_COMPILER g++)

# libstdc++'s own include directories, as this g++ lists them; the specs
# file drops every system directory (-nostdinc) for musl's.
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "g++ did not list its include directories")
endif()
string(REGEX MATCHALL "\n +[^\n]*/c\\+\\+/[^\n]*" cxx_dirs "${search}")
set(cxx_includes "")
foreach(dir IN LISTS cxx_dirs)
  string(STRIP "${dir}" dir)
  string(APPEND cxx_includes " -isystem ${dir}")
endforeach()

# libstdc++'s configuration asks __GLIBC_PREREQ, which only glibc defines;
# 0 answers "not glibc" to each of its questions.
set(CMAKE_CXX_FLAGS_INIT "-specs ${musl_specs}${cxx_includes} \"-D__GLIBC_PREREQ(major,minor)=0\"")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

