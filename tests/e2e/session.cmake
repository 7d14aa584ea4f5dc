# The user's start and stop of the service, against a stand-in service under Wine's
# service control manager; and starting a program as the signed-in user: without a
# display, under Wine's explorer desktop on Xvfb, and with a stand-in shell window there;
# the program started is the test payload. All in a prefix of its own. The probe carries this build's payload and
# writes it out, to be compared with the file the build embedded.
if(WIN32)
  add_executable(e2e_session_probe session_probe_windows.cpp)
  target_link_libraries(e2e_session_probe PRIVATE vintrel_service vintrel_embedded)
  target_link_options(e2e_session_probe PRIVATE -municode)
  set_target_properties(e2e_session_probe PROPERTIES OUTPUT_NAME session_probe)
  if(VINTREL_PAYLOAD_CHOICE STREQUAL "none")
    set(embedded_file -)
  else()
    set(embedded_file ${VINTREL_PAYLOAD_FILE})
  endif()
  add_test(NAME windows/e2e.session
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/session_test.sh $<TARGET_FILE:e2e_session_probe>
            $<TARGET_FILE:vintrel_test_payload> ${embedded_file} $<TARGET_FILE:e2e_service_driver>
            ${CMAKE_CURRENT_BINARY_DIR}/session-prefix)
  set_tests_properties(windows/e2e.session PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()

# The agent itself carries the payload: its TRAY resource is the compressed file the build
# took (a resource object left in a static archive would have been dropped by the linker).
if(WIN32 AND NOT VINTREL_PAYLOAD_CHOICE STREQUAL "none")
  add_test(NAME windows/e2e.agent_payload
    COMMAND bash -c "set -e; out=$(mktemp); trap 'rm -f $out' EXIT; \"$0\" \"$1\" resource \"$2\" \"$out\"; cmp \"$out\" \"$3\""
            ${VINTREL_WINE} $<TARGET_FILE:e2e_session_probe> $<TARGET_FILE:vintrel-agent>
            ${VINTREL_PAYLOAD_FILE}.gz)
endif()
