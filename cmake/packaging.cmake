# find_package(daemon-helper) for daemons, and the Debian packages: the
# helper with its man page, and the client for developers.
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "helper that carries out one request for a daemon and exits")
set(CPACK_PACKAGE_DESCRIPTION "A small executable that a long-running daemon starts as a child to carry out
one request (its version, or the DNS name of an address) and exit: NUL-delimited
tokens in, the answer out, the outcome in its exit status.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL helper development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_HELPER_PACKAGE_NAME daemon-helper)
set(CPACK_DEBIAN_HELPER_PACKAGE_SHLIBDEPS ON)  # Depends from the binary: libc6
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME daemon-helper-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "daemon-helper (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "C++ client library that runs daemon-helper from a daemon")
include(CPack)
