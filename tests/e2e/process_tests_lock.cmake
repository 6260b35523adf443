# Included by CTest after the discovered e2e tests: the ones that run the program must not
# overlap the startup tests, which create and remove the client's shared-memory object.
foreach(test_name IN LISTS e2e_tests_TESTS)
  if(test_name MATCHES "Process")
    set_tests_properties("${test_name}" PROPERTIES RESOURCE_LOCK vlm_server_with_client_object)
  endif()
endforeach()
