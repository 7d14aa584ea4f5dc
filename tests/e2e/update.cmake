# update under Wine, in a prefix of its own, with the agent installed as a service and
# devdash as dashboard and release server. The releases it installs are this tree built
# again as version 0.4.0 (in a small tree of its own, only the agent and an agent whose
# install fails), signed with the test key by the native tree's sign-release.
set(VINTREL_SIGN_RELEASE "${CMAKE_BINARY_DIR}/../native/sign-release" CACHE FILEPATH
    "the native sign-release program that signs the update tests' releases")
if(WIN32 AND VINTREL_RELEASE_TEST_BUILD AND NOT VINTREL_E2E_RELEASE_TREE)
  include(ExternalProject)
  set(release_tree ${CMAKE_CURRENT_BINARY_DIR}/release-0.4.0)
  ExternalProject_Add(e2e_release_build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${release_tree}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DVINTREL_VERSION_TEXT=0.4.0
      -DVINTREL_PAYLOAD=none
      -DVINTREL_RELEASE_REPO=${VINTREL_RELEASE_REPO}
      -DVINTREL_E2E_RELEASE_TREE=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${release_tree}
      --target vintrel-agent vintrel-agent-failing-install --parallel 6
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  add_test(NAME ${prefix}e2e.update
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/update_test.sh $<TARGET_FILE:vintrel-agent>
            ${release_tree}/vintrel-agent.exe ${release_tree}/vintrel-agent-failing-install.exe
            ${VINTREL_SIGN_RELEASE} ${PROJECT_SOURCE_DIR}/internal/release/testdata/test_release_key.private
            $<TARGET_FILE:e2e_service_driver> ${devdash_program} ${CMAKE_CURRENT_BINARY_DIR}/update-prefix)
  set_tests_properties(${prefix}e2e.update PROPERTIES TIMEOUT 400 SKIP_RETURN_CODE 77)
endif()
