# SPDX-License-Identifier: MIT
# find_package(daemon-helper) for daemons, and the Debian packages: the
# helper with its man page, the client's shared library, and the client for
# developers.
include(CMakePackageConfigHelpers)
set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/daemon-helper)
install(EXPORT daemon-helper-targets NAMESPACE daemon-helper:: DESTINATION ${config_dir} COMPONENT development)
configure_package_config_file(cmake/daemon-helper-config.cmake.in daemon-helper-config.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(daemon-helper-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/daemon-helper-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/daemon-helper-config-version.cmake
        DESTINATION ${config_dir} COMPONENT development)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME daemon-helper)
set(CPACK_PACKAGE_VENDOR "daemon-helper developers")
set(CPACK_PACKAGE_CONTACT "daemon-helper developers <dev@daemon-helper.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL helper library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_HELPER_PACKAGE_NAME daemon-helper)
set(CPACK_DEBIAN_HELPER_PACKAGE_SHLIBDEPS ON)  # Depends from the binary: libc6
# The shared library alone, named after its SONAME. Its symbols file, the one
# that the ABI check compares the library with, lets dpkg-shlibdeps compute a
# daemon's dependency on it (the shlibs file serves older tools); the trigger
# runs ldconfig once per dpkg run, in place of the maintainer scripts that
# CPack would add and a post-build step takes out again.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libdaemon-helper-client1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)  # libc6, libstdc++6, libgcc-s1
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "daemon-helper (= ${PROJECT_VERSION})")  # the helper it runs
set(library_control ${CMAKE_CURRENT_BINARY_DIR}/library-control)
configure_file(cmake/libdaemon-helper-client1.symbols ${library_control}/symbols COPYONLY)
file(WRITE ${library_control}/shlibs
  "libdaemon-helper-client ${PROJECT_VERSION_MAJOR} libdaemon-helper-client1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${library_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  "${library_control}/symbols;${library_control}/shlibs;${library_control}/triggers")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/drop-ldconfig-scripts.cmake)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME daemon-helper-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libdaemon-helper-client1 (= ${PROJECT_VERSION})")
# The first line is the package's summary, the rest its extended description
# (an empty line starts a paragraph).
set(CPACK_DEBIAN_HELPER_DESCRIPTION "helper that carries out one request for a daemon and exits
daemon-helper is a small executable that a long-running daemon starts as a
child to carry out one request and exit, so that the daemon never runs the
C library's resolver in its own address space. The request comes as
NUL-delimited tokens on standard input; the answer goes to standard output,
the outcome to the exit status.

It tells its version and resolves addresses: the host name that DNS alone
gives for one numeric IPv4 or IPv6 address. It is installed under
/usr/libexec for daemons to start, not to be run by hand.")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "client library for running daemon-helper from a daemon
The parent side of daemon-helper, for daemons written in C or C++ that
start the helper once per request. It writes the request, reads the answer
and reaps the helper within a deadline, blocking or from an event loop,
without deadlocks, SIGPIPE, leaked descriptors or zombies.

This package holds the shared library, whose one interface is a stable C
ABI: daemons built against it pick up its fixes without being rebuilt.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "client library for running daemon-helper from a daemon (development)
The parent side of daemon-helper, for daemons written in C or C++ that
start the helper once per request. It writes the request, reads the answer
and reaps the helper within a deadline, blocking or from an event loop,
without deadlocks, SIGPIPE, leaked descriptors or zombies.

Install it to build a daemon against daemon-helper: the C header and the
header-only C++ interface over it, the link to the shared library, the
static library, a CMake package and a pkg-config file.")

# Every package carries the copyright and the changelog of the release.
add_custom_command(OUTPUT changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG > changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG)
add_custom_target(changelog ALL DEPENDS changelog.gz)
foreach(component_package IN ITEMS "helper;daemon-helper" "library;libdaemon-helper-client1"
                                   "development;daemon-helper-dev")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES cmake/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
include(CPack)
