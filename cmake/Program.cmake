# SPDX-License-Identifier: MIT
# How the program is built, once: the program itself and each variant of
# it (cmake/Variants.cmake) are made by this one recipe, so that they
# differ only in their source.
function(multiexample_program name source)
  add_executable(${name} ${source})
  target_compile_features(${name} PRIVATE cxx_std_20)
  set_target_properties(${name} PROPERTIES
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE warnings hardening Threads::Threads)
  # The program uses only the C library, but a C++ driver that does not link
  # as needed (Clang's, here) records libstdc++, libm and libgcc_s anyway.
  target_link_options(${name} PRIVATE LINKER:--as-needed)
  # Line tables even in a release build (-g1: no types, no variables), so
  # that the timeline tool can name the line of each system call.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-g1>)
endfunction()
