# update under Wine, in a prefix of its own, with the agent installed as the service and
# devdash as dashboard and release server. The releases it installs are this agent linked
# again as version 0.4.0, and such an agent whose install fails (cmd/vintrel-agent),
# signed with the test key by the native tree's sign-release.
set(VINTREL_SIGN_RELEASE "${CMAKE_BINARY_DIR}/../native/sign-release" CACHE FILEPATH
    "the native sign-release program that signs the update tests' releases")
if(WIN32 AND TARGET release_0_4_0_vintrel-agent)
  add_test(NAME ${prefix}e2e.update
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/update_test.sh $<TARGET_FILE:vintrel-agent>
            $<TARGET_FILE:release_0_4_0_vintrel-agent>
            $<TARGET_FILE:release_0_4_0_vintrel-agent-failing-install>
            ${VINTREL_SIGN_RELEASE} ${PROJECT_SOURCE_DIR}/internal/release/testdata/test_release_key.private
            $<TARGET_FILE:e2e_service_driver> ${devdash_program}
            ${CMAKE_CURRENT_BINARY_DIR}/update-prefix)
  set_tests_properties(${prefix}e2e.update PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
