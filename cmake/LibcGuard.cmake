# SPDX-License-Identifier: MIT
# The workers end through the raw SYS_exit call, and the main thread's join
# returns only because glibc waits for the kernel to clear the ended thread's
# id. Other C libraries need not work that way (musl's join waits for a flag
# that only its own pthread_exit sets, and so never returns): refuse to build
# the demonstration where it would hang, unless asked to.
include(CheckCXXSourceCompiles)

option(MULTIEXAMPLE_ALLOW_HANG
  "Build even against a C library whose pthread_join may never return after a raw SYS_exit" OFF)

# uClibc defines __GLIBC__ too, for compatibility, but is not glibc.
check_cxx_source_compiles([=[
#include <cstdio>
#if !defined(__GLIBC__) || defined(__UCLIBC__)
#error not glibc
#endif
int main() { return 0; }
]=] MULTIEXAMPLE_LIBC_IS_GLIBC)

if(NOT MULTIEXAMPLE_LIBC_IS_GLIBC)
  if(MULTIEXAMPLE_ALLOW_HANG)
    message(WARNING "Not glibc: multiexample builds as asked, but its pthread_join may never "
                    "return, and a run may hang after the workers have ended.")
  else()
    message(FATAL_ERROR "multiexample needs glibc. Its workers end through the raw SYS_exit "
                        "call, and only glibc's pthread_join is known to return for such a thread "
                        "(it waits for the kernel to clear the thread's id); with this C library "
                        "the main thread would wait forever. Configure with "
                        "-DMULTIEXAMPLE_ALLOW_HANG=ON to build it anyway and watch it hang.")
  endif()
endif()
