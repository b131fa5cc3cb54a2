# SPDX-License-Identifier: MIT
# The ways a thread can end, side by side: each variant is the program with
# one line replaced, built from the one source, so that what a learner reads
# is the program they know with that line changed. Experiments, not the
# product: built in the developer and release trees, installed nowhere.
set(variant_source ${PROJECT_SOURCE_DIR}/exit-demo/pthread/multiexample.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${variant_source})
file(READ ${variant_source} variant_text)

set(worker_end "  syscall(SYS_exit, 0);\n")
set(join_line "    pthread_join(threads[i], nullptr);\n")

# multiexample-NAME: the line it replaces, and the line that replaces it.
function(multiexample_variant name old new)
  string(FIND "${variant_text}" "${old}" at)
  if(at EQUAL -1)
    string(STRIP "${old}" shown)
    message(FATAL_ERROR "Variant multiexample-${name}: the line `${shown}` is not in "
                        "${variant_source}; the variant would be the program itself")
  endif()
  string(REPLACE "${old}" "${new}" text "${variant_text}")
  set(out ${PROJECT_BINARY_DIR}/variants/multiexample-${name}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
  multiexample_program(multiexample-${name} ${out})
  set_property(GLOBAL APPEND PROPERTY multiexample_variants multiexample-${name})
endfunction()

multiexample_variant(pthread-exit "${worker_end}"
  "  pthread_exit(nullptr);  // variant: the thread library's own exit\n")
multiexample_variant(return "${worker_end}"
  "  return nullptr;  // variant: the start routine returns\n")
multiexample_variant(exit "${worker_end}"
  "  std::exit(0);  // variant: the library's process exit, from a worker\n")
multiexample_variant(exit-group "${worker_end}"
  "  syscall(SYS_exit_group, 0);  // variant: the kernel's process exit, from a worker\n")
multiexample_variant(no-join "${join_line}"
  "    // variant: no pthread_join; main returns at once\n")
