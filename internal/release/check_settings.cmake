# cmake -DKEY_FILE=... -DREPO=... -DTEST_KEY_FILE=... -P check_settings.cmake
# Applies the release settings' rules and prints what a build would carry, or why there
# would be no build (on one line, and then it fails).
include(${CMAKE_CURRENT_LIST_DIR}/settings.cmake)
vintrel_release_settings(KEY_FILE "${KEY_FILE}" REPO "${REPO}" TEST_KEY_FILE "${TEST_KEY_FILE}"
                         KEY_TEXT key TEST_BUILD test_build ERROR error)
if(error)
  message(STATUS "refused: ${error}")
  message(FATAL_ERROR "refused")
endif()
message(STATUS "key ${key} test build ${test_build}")
