# Runs at install time, when the prefix is known: the unit names the program where it was
# installed, and the logrotate snippet goes to /etc for the system prefix /usr and under the
# prefix otherwise. VLM_PACKAGING_DIR and VLM_STAGING_DIR are set just before.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vlm_sysconfdir "/etc")
else()
  set(vlm_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(VLM_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(VLM_DOCDIR "${CMAKE_INSTALL_PREFIX}/share/doc/vlm-server")
configure_file("${VLM_PACKAGING_DIR}/vlm-server.service.in" "${VLM_STAGING_DIR}/vlm-server.service"
               @ONLY)
file(INSTALL "${VLM_STAGING_DIR}/vlm-server.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE)
file(INSTALL "${VLM_PACKAGING_DIR}/vlm-server.logrotate"
     DESTINATION "${vlm_sysconfdir}/logrotate.d" TYPE FILE RENAME vlm-server)
