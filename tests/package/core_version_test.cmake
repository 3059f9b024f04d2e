# The version check of a core to be bundled, case by case through
# cmake/core_version.cmake, and once through scripts/package, which must
# refuse an old core while it configures, before anything is compiled.
#
#   cmake -DSOURCE_DIR=<source root> -DWORK_DIR=<scratch directory> -DSTANDIN=<built stand-in core>
#         -P core_version_test.cmake

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# A core that answers `version` with `first_line` and the real core's
# second line (or exits with `status` without answering).
function(fake_core name first_line)
  cmake_parse_arguments(FAKE "" "STATUS" "" ${ARGN})
  if(DEFINED FAKE_STATUS)
    set(body "echo 'flag provided but not defined' >&2\nexit ${FAKE_STATUS}\n")
  else()
    set(body "echo '${first_line}'\necho 'A unified platform for anti-censorship.'\n")
  endif()
  file(WRITE "${WORK_DIR}/${name}" "#!/bin/sh\n${body}")
  file(CHMOD "${WORK_DIR}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

function(fail name text)
  message(SEND_ERROR "${name}: ${text}")
endfunction()

# check(<name> <core> [REFUSED <regex>])
function(check name core)
  cmake_parse_arguments(CASE "" "REFUSED" "" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -DCORE=${core} -P ${SOURCE_DIR}/cmake/core_version.cmake
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
  if(NOT CASE_REFUSED AND NOT result EQUAL 0)
    fail(${name} "refused: ${errors}")
  elseif(CASE_REFUSED AND result EQUAL 0)
    fail(${name} "accepted")
  elseif(CASE_REFUSED AND NOT errors MATCHES "${CASE_REFUSED}")
    fail(${name} "refused without saying \"${CASE_REFUSED}\": ${errors}")
  endif()
endfunction()

set(release "(Xray, Penetrates Everything.) 0123abc (go1.25.1 linux/amd64)")
fake_core(oldest "Xray 26.3.27 ${release}")
fake_core(later-minor "Xray 26.10.1 ${release}")
fake_core(older "Xray 26.3.26 ${release}")
fake_core(older-patch "Xray 26.3.9 ${release}")
fake_core(year-before "Xray 25.12.8 ${release}")
fake_core(another-core "V2Ray 5.22.0 (V2Fly, a community-driven edition of V2Ray.) Custom (go1.23.4 linux/amd64)")
fake_core(no-version-command "" STATUS 2)

set(advice "Bundle Xray 26\\.3\\.27 or later")
check(the-stand-in "${STANDIN}")
check(the-oldest-accepted "${WORK_DIR}/oldest")
check(numbers-not-text "${WORK_DIR}/later-minor")
check(a-day-older "${WORK_DIR}/older" REFUSED "is Xray 26\\.3\\.26: REALITY servers refuse clients older than 26\\.3\\.27\\. ${advice}")
check(patch-as-a-number "${WORK_DIR}/older-patch" REFUSED "is Xray 26\\.3\\.9:")
check(a-year-older "${WORK_DIR}/year-before" REFUSED "is Xray 25\\.12\\.8:")
check(another-core "${WORK_DIR}/another-core" REFUSED "reports no Xray version \\(\"V2Ray 5\\.22\\.0 .*${advice}")
check(no-version-command "${WORK_DIR}/no-version-command" REFUSED "did not answer `xray version` \\(2: flag provided")
check(no-file "${WORK_DIR}/none" REFUSED "did not answer `xray version`.*${advice}")

# The package script: refused while configuring, so nothing is compiled
# and no package written.
set(build "${WORK_DIR}/package")
execute_process(COMMAND ${CMAKE_COMMAND} -E env VELT_PACKAGE_DIR=${build}
                        ${SOURCE_DIR}/scripts/package -DVELT_XRAY_BINARY=${WORK_DIR}/older
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
file(GLOB_RECURSE compiled "${build}/*.o" "${build}/*.deb")
if(result EQUAL 0)
  fail(package "an old core was packed: ${output}")
elseif(NOT errors MATCHES "is Xray 26\\.3\\.26: REALITY servers refuse")
  fail(package "refused without naming the old core: ${errors}")
elseif(compiled)
  fail(package "compiled before it refused: ${compiled}")
endif()
