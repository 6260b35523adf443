# What `cmake --install` puts under the prefix, and the .deb that `make package` builds from it.
install(TARGETS vlm-server vlm-client RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.example.json DESTINATION share/vlm-server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION share/doc/vlm-server)
install(CODE "set(VLM_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
set(VLM_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_service_files.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vlm-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server of an online multiplayer game (TCP and UDP)")
set(CPACK_PACKAGE_DESCRIPTION
    "Game clients reach it over TCP and UDP on one port: it admits connections, registers users
in an in-memory account store, relays state updates and chat, and answers status queries.
The package holds vlm-client, a status and chat client, too, and a systemd unit.")
set(CPACK_PACKAGE_CONTACT "VLM Server maintainers <maintainers@vlm-server.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, for the service's user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm
    ${CMAKE_CURRENT_LIST_DIR}/deb/postrm ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed with DESTDIR, so the install-time script sees the real prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The client SDK's packages; they turn the server's package into one component of several.
include(${CMAKE_CURRENT_LIST_DIR}/client_sdk_packages.cmake)
include(CPack)
