# The build's extra trust anchor, case by case, through the small project in
# project/: the file's exact bytes are embedded when the build is
# configured, bad settings stop the configuration with a clear message, and
# a build with an anchor refuses to install (which also stops cpack).
#
#   cmake -DSOURCE_DIR=<source root> -DWORK_DIR=<scratch directory> -P extra_ca_test.cmake

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(pem "${WORK_DIR}/ca.pem")
# Text with what a PEM file may hold: line ends, '+', '/', '=', quotes a
# C string would need escaped.
file(WRITE "${pem}" "Subject: \"demo\" CA\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU+/9=\n-----END CERTIFICATE-----\n")
file(WRITE "${WORK_DIR}/notes.txt" "no certificate here\n")

function(fail name text)
  message(SEND_ERROR "${name}: ${text}")
endfunction()

# check(<name> ARGS <configure arguments>... [CONFIGURE_ERROR <regex>]
#       [PROBES true|false] [EMBEDS <file>] [INSTALLS yes|no])
function(check name)
  cmake_parse_arguments(CASE "" "CONFIGURE_ERROR;PROBES;EMBEDS;INSTALLS" "ARGS" ${ARGN})
  set(build "${WORK_DIR}/${name}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/extra_ca/project -B ${build}
            -DVELT_SOURCE_DIR=${SOURCE_DIR} ${CASE_ARGS}
    RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
  if(CASE_CONFIGURE_ERROR)
    if(configured EQUAL 0)
      fail(${name} "the configuration was accepted")
    elseif(NOT errors MATCHES "${CASE_CONFIGURE_ERROR}")
      fail(${name} "the configuration failed without saying \"${CASE_CONFIGURE_ERROR}\":\n${errors}")
    endif()
    return()
  endif()
  if(NOT configured EQUAL 0)
    fail(${name} "the configuration failed:\n${errors}")
    return()
  endif()

  file(STRINGS "${build}/embedded.txt" lines LIMIT_COUNT 1)
  if(NOT lines STREQUAL CASE_PROBES)
    fail(${name} "the probes trust the extra CA: ${lines}, expected ${CASE_PROBES}")
  endif()
  # The initialiser list read back into bytes, its closing zero dropped.
  file(READ "${build}/embedded.txt" embedded)
  string(REGEX REPLACE "^[a-z]+\n" "" embedded "${embedded}")
  string(REGEX REPLACE "0x([0-9a-f][0-9a-f]),[ \n]*" "\\1" embedded "${embedded}")
  set(expected "0")
  if(CASE_EMBEDS)
    file(READ "${CASE_EMBEDS}" hex HEX)
    set(expected "${hex}0")
  endif()
  if(NOT embedded STREQUAL expected)
    fail(${name} "embedded ${embedded}, expected ${expected}")
  endif()

  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${build}/prefix
                  RESULT_VARIABLE installed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(CASE_INSTALLS AND NOT installed EQUAL 0)
    fail(${name} "the install failed:\n${errors}")
  elseif(NOT CASE_INSTALLS AND (installed EQUAL 0 OR NOT errors MATCHES "trusts the extra CA in VELT_EXTRA_CA_FILE"))
    fail(${name} "the install was not refused with the reason:\n${errors}")
  endif()
endfunction()

check(production ARGS -DVELT_EXTRA_CA_FILE= PROBES false INSTALLS yes)
check(controller_anchor ARGS -DVELT_EXTRA_CA_FILE=${pem} PROBES false EMBEDS ${pem} INSTALLS no)
check(demo_anchor ARGS -DVELT_EXTRA_CA_FILE=${pem} -DVELT_DEMO_PROBE_CA=ON PROBES true EMBEDS ${pem} INSTALLS no)
check(missing_file ARGS -DVELT_EXTRA_CA_FILE=${WORK_DIR}/missing.pem CONFIGURE_ERROR "VELT_EXTRA_CA_FILE names no file")
check(directory ARGS -DVELT_EXTRA_CA_FILE=${WORK_DIR} CONFIGURE_ERROR "VELT_EXTRA_CA_FILE names no file")
check(no_certificate ARGS -DVELT_EXTRA_CA_FILE=${WORK_DIR}/notes.txt CONFIGURE_ERROR "holds no PEM certificate")
check(demo_probes_alone ARGS -DVELT_DEMO_PROBE_CA=ON CONFIGURE_ERROR "VELT_DEMO_PROBE_CA needs the CA")
