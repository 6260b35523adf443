# Included by CTest after the discovered server tests: the tests that run the program share
# the fixed name of the client's shared-memory object and must not overlap.
foreach(test_name IN LISTS server_tests_TESTS)
  if(test_name MATCHES "Startup")
    set_tests_properties("${test_name}" PROPERTIES RESOURCE_LOCK vlm_server_with_client_object)
  endif()
endforeach()
