# install and uninstall under Wine, each mode in a prefix of its own (its Program Files,
# services, registry and default configuration are the test's), reporting to devdash.
if(WIN32)
  add_executable(e2e_service_config service_config_windows.cpp)
  target_link_libraries(e2e_service_config PRIVATE vintrel_options)
  target_link_options(e2e_service_config PRIVATE -municode)
  set_target_properties(e2e_service_config PROPERTIES OUTPUT_NAME service_config)
  if(VINTREL_PAYLOAD_CHOICE STREQUAL "none")
    set(install_payload -)
  else()
    set(install_payload ${VINTREL_PAYLOAD_FILE})
  endif()
  # The desktop mode starts the tray program through a stand-in shell (session.cmake's probe).
  set(install_modes main faults)
  if(TARGET e2e_session_probe)
    list(APPEND install_modes desktop)
  endif()
  foreach(mode IN LISTS install_modes)
    add_test(NAME windows/e2e.install_${mode}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${mode} $<TARGET_FILE:vintrel-agent>
              $<TARGET_FILE:e2e_service_driver> $<TARGET_FILE:e2e_service_state>
              $<TARGET_FILE:e2e_service_config> ${devdash_program} ${install_payload}
              ${CMAKE_CURRENT_BINARY_DIR}/install-prefix-${mode}
              $<$<TARGET_EXISTS:e2e_session_probe>:$<TARGET_FILE:e2e_session_probe>>)
    set_tests_properties(windows/e2e.install_${mode} PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
  endforeach()
endif()
