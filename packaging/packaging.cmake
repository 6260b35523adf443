# What `cmake --install` puts under the prefix, and the .deb that `make package` builds from it.
install(TARGETS vlm-server vlm-client RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.example.json DESTINATION share/vlm-server)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION share/doc/vlm-server)
install(CODE "set(VLM_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
set(VLM_STAGING_DIR \"${CMAKE_BINARY_DIR}/packaging\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_service_files.cmake)

# ---- The server package's documents and the port reservation ----
# Reserves the game port in net.ipv4.ip_local_reserved_ports (the package's postinst applies it).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vlm-server.sysctl DESTINATION lib/sysctl.d
        RENAME vlm-server.conf)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright DESTINATION share/doc/vlm-server)
# Compressed without a name or time stamp, so two builds give the same bytes.
find_program(VLM_GZIP gzip REQUIRED)
set(vlm_changelog ${CMAKE_CURRENT_LIST_DIR}/deb/changelog)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${vlm_changelog} ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMAND ${VLM_GZIP} -9nf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${vlm_changelog} VERBATIM)
set(vlm_package_documents ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/vlm-server)
# Manual pages from each program's --help, with the sections --help lacks from
# packaging/man/*.h2m; dated by the changelog's latest entry.
find_program(VLM_HELP2MAN help2man)
if(VLM_HELP2MAN AND NOT VLM_FUZZ)
  execute_process(COMMAND dpkg-parsechangelog -l ${vlm_changelog} -S Timestamp
                  OUTPUT_VARIABLE vlm_changelog_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE vlm_changelog_parsed)
  if(NOT vlm_changelog_parsed EQUAL 0)
    message(FATAL_ERROR "dpkg-parsechangelog cannot read ${vlm_changelog}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vlm_changelog})
  foreach(program vlm-server vlm-client)
    set(page ${CMAKE_BINARY_DIR}/packaging/man/${program}.1)
    set(include ${CMAKE_CURRENT_LIST_DIR}/man/${program}.h2m)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${vlm_changelog_time}
              ${VLM_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --include ${include}
              --output ${page} $<TARGET_FILE:${program}>
      COMMAND ${VLM_GZIP} -9nf ${page}
      DEPENDS ${program} ${include} VERBATIM)
    list(APPEND vlm_package_documents ${page}.gz)
    install(FILES ${page}.gz DESTINATION share/man/man1)
  endforeach()
elseif(NOT VLM_FUZZ)
  message(WARNING "help2man not found: no manual pages (scripts/install-deps.sh installs it)")
endif()
add_custom_target(vlm-package-documents ALL DEPENDS ${vlm_package_documents})
# ---- end of the server package's documents ----

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vlm-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server of an online multiplayer game (TCP and UDP)")
# Lines of at most 80 characters, as dpkg and apt show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Game clients reach it over TCP and UDP on one port: it admits connections,
registers users in an in-memory account store, relays state updates and chat,
and answers status queries. The package holds vlm-client, a status and chat
client, too, and a systemd unit.")
set(CPACK_PACKAGE_CONTACT "VLM Server maintainers <maintainers@vlm-server.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A network service, not a game: Debian keeps section games for programs in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION net)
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
