# SPDX-License-Identifier: MIT
# Lint habits as build targets, so that nobody has to remember the command
# lines: format-check/format-fix (clang-format), spell-check/spell-fix
# (codespell). CI calls the check targets.
file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/exit-demo/*.cpp ${PROJECT_SOURCE_DIR}/timeline/*.cpp
  ${PROJECT_SOURCE_DIR}/timeline/*.hpp ${PROJECT_SOURCE_DIR}/timeline/*.c
  ${PROJECT_SOURCE_DIR}/timeline/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp
  ${PROJECT_SOURCE_DIR}/tests/*.hpp ${PROJECT_SOURCE_DIR}/tests/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.c)

# A target whose tool is missing still exists, and fails with one line
# naming the Debian package (tools/setup lint installs it), rather than
# being left out of the build without a word.
function(lint_target name tool package)
  if(tool)
    add_custom_target(${name} ${ARGN})
  else()
    add_custom_target(${name}
      COMMAND ${CMAKE_COMMAND} -E echo "${name} needs ${package}: install Debian's ${package} package (tools/setup lint)"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endif()
endfunction()

find_program(CLANG_FORMAT_EXECUTABLE clang-format)
lint_target(format-check "${CLANG_FORMAT_EXECUTABLE}" clang-format
  COMMAND ${CLANG_FORMAT_EXECUTABLE} --dry-run --Werror ${lint_sources}
  COMMENT "Checking the format of the sources")
lint_target(format-fix "${CLANG_FORMAT_EXECUTABLE}" clang-format
  COMMAND ${CLANG_FORMAT_EXECUTABLE} -i ${lint_sources}
  COMMENT "Formatting the sources")

# Run from the source tree, where .codespellrc says what to skip.
find_program(CODESPELL_EXECUTABLE codespell)
lint_target(spell-check "${CODESPELL_EXECUTABLE}" codespell
  COMMAND ${CODESPELL_EXECUTABLE}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Checking the spelling of code and documents")
lint_target(spell-fix "${CODESPELL_EXECUTABLE}" codespell
  COMMAND ${CODESPELL_EXECUTABLE} --write-changes
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Fixing misspellings in code and documents")
