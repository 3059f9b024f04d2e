# The build's extra trust anchor (VELT_EXTRA_CA_FILE), embedded when the
# build is configured: the program never reads a certificate file at run
# time, so nothing it trusts can be swapped under it.
#
#   velt_embed_extra_ca()
#
# Reads VELT_EXTRA_CA_FILE and VELT_DEMO_PROBE_CA and sets, in the caller's
# scope, what velt/build_settings.h is configured with:
#   VELT_EXTRA_CA_BYTES         the file's bytes as a C initialiser list,
#                               ending with a zero ("0" without a file)
#   VELT_PROBES_TRUST_EXTRA_CA  "true" when the exit and measurement probes
#                               trust it too (VELT_DEMO_PROBE_CA), else
#                               "false"
# The configuration runs again when the file changes. A build with an extra
# anchor refuses to be installed or packaged: it would trust a private CA
# on every machine it reaches.

function(velt_embed_extra_ca)
  set(bytes "0")
  set(probes false)
  if(VELT_DEMO_PROBE_CA AND NOT VELT_EXTRA_CA_FILE)
    message(FATAL_ERROR "VELT_DEMO_PROBE_CA needs the CA to trust in VELT_EXTRA_CA_FILE")
  endif()
  if(VELT_EXTRA_CA_FILE)
    if(NOT EXISTS "${VELT_EXTRA_CA_FILE}" OR IS_DIRECTORY "${VELT_EXTRA_CA_FILE}")
      message(FATAL_ERROR "VELT_EXTRA_CA_FILE names no file: ${VELT_EXTRA_CA_FILE}")
    endif()
    file(READ "${VELT_EXTRA_CA_FILE}" text)
    if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "VELT_EXTRA_CA_FILE holds no PEM certificate: ${VELT_EXTRA_CA_FILE}")
    endif()
    # As bytes, so that no character of the file needs escaping; sixteen to
    # a line.
    file(READ "${VELT_EXTRA_CA_FILE}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
    string(APPEND bytes "0")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELT_EXTRA_CA_FILE}")
    if(VELT_DEMO_PROBE_CA)
      set(probes true)
    endif()
    install(CODE "message(FATAL_ERROR \"This build trusts the extra CA in VELT_EXTRA_CA_FILE; configure with -DVELT_EXTRA_CA_FILE= -DVELT_DEMO_PROBE_CA=OFF to install or package it\")")
  endif()
  set(VELT_EXTRA_CA_BYTES "${bytes}" PARENT_SCOPE)
  set(VELT_PROBES_TRUST_EXTRA_CA ${probes} PARENT_SCOPE)
endfunction()
