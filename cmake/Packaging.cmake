# SPDX-License-Identifier: MIT
# What a user installs besides the programs (manual pages, the licence) and
# the Debian package CPack makes of it: cmake --workflow --preset package
find_program(GZIP_EXECUTABLE gzip REQUIRED)

# Manual pages and the changelog go compressed, without a time stamp, as
# Debian wants them.
set(compressed "")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/compressed)
foreach(file IN ITEMS man/multiexample.1 man/multiexample-timeline.1 packaging/changelog)
  get_filename_component(name ${file} NAME)
  set(out ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/${file} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${file}
    VERBATIM)
  list(APPEND compressed ${out})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(FILES ${PROJECT_BINARY_DIR}/compressed/multiexample.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET multiexample-timeline)
  install(FILES ${PROJECT_BINARY_DIR}/compressed/multiexample-timeline.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/compressed/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/multiexample)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME multiexample)
set(CPACK_PACKAGE_VENDOR "The multiexample authors")
set(CPACK_PACKAGE_CONTACT "multiexample developers <multiexample@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "threads that end themselves through the kernel's exit call")
set(CPACK_PACKAGE_DESCRIPTION [=[
A small program that shows the threads of one process: four workers
start, greet, count and end their own thread with the raw SYS_exit
system call, while the main thread joins each of them.
multiexample-timeline traces a run with strace and draws it as a
picture and as trace-viewer JSON.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The timeline tool runs strace; the demonstration itself needs nothing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS strace)
# The timeline's scheduler view, for those who run it as root.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS linux-perf)
include(CPack)
