# status under Wine, in a prefix of its own, against devdash (dashboard and local
# releases), local Ollama and ComfyUI peers and a release server peer.
if(WIN32)
  add_executable(e2e_release_peer release_peer_main.cpp)
  target_link_libraries(e2e_release_peer PRIVATE vintrel_testsupport)
  set_target_properties(e2e_release_peer PROPERTIES OUTPUT_NAME release_peer)
  add_test(NAME ${prefix}e2e.status
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/status_test.sh $<TARGET_FILE:vintrel-agent>
            $<TARGET_FILE:e2e_service_driver> $<TARGET_FILE:e2e_local_peer>
            $<TARGET_FILE:e2e_release_peer> ${devdash_program}
            ${CMAKE_CURRENT_BINARY_DIR}/status-prefix)
  set_tests_properties(${prefix}e2e.status PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
