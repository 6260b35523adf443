# Included by CTest after the discovered sdk tests: those that start a real vlm-server take the
# lock of the tests that create the client's fixed shared-memory object, whose presence would put
# the server into with-client mode. The scripted servers of FloodTest and GarbageTest need none.
foreach(test_name IN LISTS sdk_tests_TESTS)
  if(NOT test_name MATCHES "^(FloodTest|GarbageTest)")
    set_tests_properties("${test_name}" PROPERTIES RESOURCE_LOCK vlm_server_with_client_object)
  endif()
endforeach()
