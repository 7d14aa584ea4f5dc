# The release settings of a build: which repository releases come from and which key
# their executables are signed with. Used by CMakeLists.txt here and, in script mode,
# by the tests of these rules (check_settings.cmake).
#
# A build is a test build unless it is given a release key file: then it carries the
# test key (testdata/test_release_key.pub), and may name a repository on a loopback
# host over plain http. A release build refuses the test key and takes only an https
# repository address.

# The public key of a public key file: its one line besides comments ("#...") and blank
# lines, "ed25519-public " and 32 bytes as canonical standard base64. (A private key
# file says "ed25519-private", so it is never taken for the public half.)
function(vintrel_read_key_file file setting out error)
  set(${error} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    set(${error} "${setting}: there is no key file ${file}" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS "${file}" lines)
  set(keys)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if("${line}" STREQUAL "" OR "${line}" MATCHES "^#")
      continue()
    endif()
    list(APPEND keys "${line}")
  endforeach()
  list(LENGTH keys n)
  if(NOT n EQUAL 1)
    set(${error} "${setting}: ${file} should hold one key line besides its comments, not ${n}"
        PARENT_SCOPE)
    return()
  endif()
  if("${keys}" MATCHES "^ed25519-private ")
    set(${error} "${setting}: ${file} is a private key; give its public half" PARENT_SCOPE)
    return()
  endif()
  # 32 bytes: 42 characters, one whose last two bits are zero, and one "=". (CMake's
  # expressions have no counted repeats.)
  string(REPEAT "[A-Za-z0-9+/]" 42 digits)
  if(NOT "${keys}" MATCHES "^ed25519-public (${digits}[AEIMQUYcgkosw048]=)$")
    set(${error} "${setting}: ${file} holds no Ed25519 public key (a line \"ed25519-public\", a space and 32 bytes as 44 characters of standard base64)"
        PARENT_SCOPE)
    return()
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# vintrel_release_settings(KEY_FILE file-or-empty REPO address TEST_KEY_FILE file
#                          KEY_TEXT out-var TEST_BUILD out-var ERROR out-var)
# ERROR is empty when the settings make a build, else the reason they don't.
function(vintrel_release_settings)
  cmake_parse_arguments(S "" "KEY_FILE;REPO;TEST_KEY_FILE;KEY_TEXT;TEST_BUILD;ERROR" "" ${ARGN})
  set(${S_ERROR} "" PARENT_SCOPE)
  vintrel_read_key_file("${S_TEST_KEY_FILE}" "the test key" test_key error)
  if(error)
    set(${S_ERROR} "${error}" PARENT_SCOPE)
    return()
  endif()
  if("${S_KEY_FILE}" STREQUAL "")
    set(test_build TRUE)
    set(key "${test_key}")
  else()
    set(test_build FALSE)
    vintrel_read_key_file("${S_KEY_FILE}" VINTREL_RELEASE_KEY key error)
    if(error)
      set(${S_ERROR} "${error}" PARENT_SCOPE)
      return()
    endif()
    if("${key}" STREQUAL "${test_key}")
      set(${S_ERROR} "VINTREL_RELEASE_KEY: ${S_KEY_FILE} holds the test key, whose private half is public; a release is signed with the release key"
          PARENT_SCOPE)
      return()
    endif()
  endif()

  # scheme://host/owner/name with no trailing slash; the names as Gitea allows them.
  set(name "[A-Za-z0-9_.-]+")
  if(NOT "${S_REPO}" MATCHES "^(https?)://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?/${name}/${name}$")
    set(${S_ERROR} "VINTREL_RELEASE_REPO: \"${S_REPO}\" should be a repository's page address, https://host/owner/name"
        PARENT_SCOPE)
    return()
  endif()
  set(scheme "${CMAKE_MATCH_1}")
  string(TOLOWER "${CMAKE_MATCH_2}" host)
  if("${scheme}" STREQUAL "http")
    if(NOT test_build)
      set(${S_ERROR} "VINTREL_RELEASE_REPO: a release build takes releases over https only, not from \"${S_REPO}\""
          PARENT_SCOPE)
      return()
    endif()
    if(NOT "${host}" MATCHES "^(127\\.0\\.0\\.1|\\[::1\\]|localhost)$")
      set(${S_ERROR} "VINTREL_RELEASE_REPO: a test build takes plain http only from a loopback host (127.0.0.1, [::1], localhost), not from \"${S_REPO}\""
          PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${S_KEY_TEXT} "${key}" PARENT_SCOPE)
  set(${S_TEST_BUILD} ${test_build} PARENT_SCOPE)
endfunction()
