# Included by CTest after the discovered tools tests: each starts a real vlm-server, which would
# pick with-client mode (and stop itself) while a startup test holds the client's fixed
# shared-memory object, so they take the same lock as those tests.
foreach(test_name IN LISTS tools_tests_TESTS)
  set_tests_properties("${test_name}" PROPERTIES RESOURCE_LOCK vlm_server_with_client_object)
endforeach()
