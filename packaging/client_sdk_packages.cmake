# The client SDK's Debian packages beside the server's, one per CPack component:
#   libvlm-client1      client_runtime  the shared library
#   libvlm-client-dev   client_dev      headers, static library, CMake and pkg-config files,
#                                       the C examples and docs/client-sdk.md
#   python3-vlm         client_python   the Python binding
# The server's package is the component of everything installed without one (Unspecified).
# Included by packaging.cmake just before CPack itself, so that it sees the server's settings.

set(CPACK_DEB_COMPONENT_INSTALL ON)

# Each package's documents: the source's copyright and changelog, as Debian's binary packages of
# one source share them, and the library's lintian overrides.
foreach(package_component libvlm-client${VLM_CLIENT_SOVERSION}:client_runtime
                          libvlm-client-dev:client_dev python3-vlm:client_python)
  string(REPLACE ":" ";" package_component ${package_component})
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sdk/runtime/lintian-overrides
        DESTINATION share/lintian/overrides RENAME libvlm-client${VLM_CLIENT_SOVERSION}
        COMPONENT client_runtime)

# The server's package settings were the whole package's; with several packages they belong to
# its component alone, or they would fall through to the SDK's (its maintainer scripts above
# all, which add the service's user).
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
# CPack would put the package summary above every component's own first line.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
foreach(setting PACKAGE_CONTROL_EXTRA PACKAGE_DEPENDS PACKAGE_SUGGESTS PACKAGE_SECTION)
  set(CPACK_DEBIAN_UNSPECIFIED_${setting} "${CPACK_DEBIAN_${setting}}")
  unset(CPACK_DEBIAN_${setting})
endforeach()

set(vlm_sdk_version "${CPACK_PACKAGE_VERSION}")

set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_NAME libvlm-client${VLM_CLIENT_SOVERSION})
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The shlibs file, so that what links the library depends on this package (CPack reads only
# the global setting; the other packages hold no shared library).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs from the trigger; the scripts keep CPack from writing ones that call it.
set(CPACK_DEBIAN_CLIENT_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/sdk/runtime/triggers
    ${CMAKE_CURRENT_LIST_DIR}/sdk/runtime/postinst ${CMAKE_CURRENT_LIST_DIR}/sdk/runtime/postrm)
set(CPACK_DEBIAN_CLIENT_RUNTIME_DESCRIPTION
    "client library of the VLM game server
libvlm-client speaks the VLM server's protocol for a game: framing, LZ4,
the RSA key exchange, AES-128-CFB, the payload layouts, the roster and its
field revisions, behind a C interface that a game polls once per frame from
its own thread.")

set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_NAME libvlm-client-dev)
set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_SECTION libdevel)
# The static library needs Crypto++ and LZ4's static library beside it.
set(CPACK_DEBIAN_CLIENT_DEV_PACKAGE_DEPENDS
    "libvlm-client${VLM_CLIENT_SOVERSION} (= ${vlm_sdk_version}), libcrypto++-dev, liblz4-dev")
set(CPACK_DEBIAN_CLIENT_DEV_DESCRIPTION
    "client library of the VLM game server (development files)
The C header vlm/client.h and the C++ wrapper vlm/client.hpp, the static
library, the CMake package (find_package(VlmClient) giving Vlm::client) and
the pkg-config files vlm-client and vlm-client-static, with the C examples
and the guide client-sdk.md.")

set(CPACK_DEBIAN_CLIENT_PYTHON_PACKAGE_NAME python3-vlm)
set(CPACK_DEBIAN_CLIENT_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_CLIENT_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CLIENT_PYTHON_PACKAGE_DEPENDS
    "python3, libvlm-client${VLM_CLIENT_SOVERSION} (>= ${vlm_sdk_version})")
set(CPACK_DEBIAN_CLIENT_PYTHON_DESCRIPTION
    "Python binding of the VLM game server's client library
The vlm module drives libvlm-client through ctypes, for bots, test harnesses
and tools: vlm.Client(host, port), login, poll, send_state, send_json, the
roster and status queries.")
set(CPACK_DEBIAN_CLIENT_PYTHON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/sdk/python/postinst ${CMAKE_CURRENT_LIST_DIR}/sdk/python/prerm)
