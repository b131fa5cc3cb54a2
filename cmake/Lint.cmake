# SPDX-License-Identifier: MIT
# Lint habits as build targets, so that nobody has to remember the command
# lines: format-check/format-fix (clang-format), spell-check/spell-fix
# (codespell). CI calls the check targets.
file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/exit-demo/*.cpp ${PROJECT_SOURCE_DIR}/timeline/*.cpp
  ${PROJECT_SOURCE_DIR}/timeline/*.hpp ${PROJECT_SOURCE_DIR}/timeline/*.c
  ${PROJECT_SOURCE_DIR}/timeline/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp
  ${PROJECT_SOURCE_DIR}/tests/*.hpp ${PROJECT_SOURCE_DIR}/tests/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.c)

find_program(CLANG_FORMAT_EXECUTABLE clang-format)
if(CLANG_FORMAT_EXECUTABLE)
  add_custom_target(format-check
    COMMAND ${CLANG_FORMAT_EXECUTABLE} --dry-run --Werror ${lint_sources}
    COMMENT "Checking the format of the sources")
  add_custom_target(format-fix
    COMMAND ${CLANG_FORMAT_EXECUTABLE} -i ${lint_sources}
    COMMENT "Formatting the sources")
endif()

find_program(CODESPELL_EXECUTABLE codespell)
if(CODESPELL_EXECUTABLE)
  # Run from the source tree, where .codespellrc says what to skip.
  add_custom_target(spell-check
    COMMAND ${CODESPELL_EXECUTABLE}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Checking the spelling of code and documents")
  add_custom_target(spell-fix
    COMMAND ${CODESPELL_EXECUTABLE} --write-changes
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Fixing misspellings in code and documents")
endif()
