# The oldest core the program works with, and the check that a core to be
# bundled is at least that release. REALITY servers refuse clients older
# than 26.3.27 by default; what the program's documents need is older still
# ("mldsa65Verify" 25.7.24 and silently ignored before 25.7.23, the "mixed"
# inbound 24.12.31, the "raw" transport 24.9.30).
#
# Included, at configure time:
#   velt_check_core_version(<file>)
# As a script:
#   cmake -DCORE=<file> -P core_version.cmake
#
# Either runs `<file> version` and stops with a message that says what to do
# unless the first line reports "Xray <x>.<y>.<z>" of that release or later.

set(VELT_XRAY_MINIMUM_VERSION 26.3.27)

function(velt_check_core_version core)
  set(advice "Bundle Xray ${VELT_XRAY_MINIMUM_VERSION} or later (VELT_XRAY_BINARY)")
  execute_process(COMMAND "${core}" version RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  TIMEOUT 30)
  if(NOT result STREQUAL "0")
    string(STRIP "${errors}" errors)
    if(errors)
      set(result "${result}: ${errors}")
    endif()
    message(FATAL_ERROR "The core to bundle, ${core}, did not answer `xray version` (${result}). ${advice}.")
  endif()
  if(NOT output MATCHES "^Xray ([0-9]+\\.[0-9]+\\.[0-9]+)[ \n]")
    string(REGEX REPLACE "\n.*" "" first "${output}")
    message(FATAL_ERROR "The core to bundle, ${core}, reports no Xray version (\"${first}\"). ${advice}.")
  endif()
  set(version "${CMAKE_MATCH_1}")
  if(version VERSION_LESS VELT_XRAY_MINIMUM_VERSION)
    message(FATAL_ERROR "The core to bundle, ${core}, is Xray ${version}: REALITY servers refuse clients older "
                        "than ${VELT_XRAY_MINIMUM_VERSION}. ${advice}.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CORE)
  velt_check_core_version("${CORE}")
endif()
