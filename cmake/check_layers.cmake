# Holds every folder of app/ to the layers it may include.
#
#   cmake -DAPP_DIR=<app> -DRULES=<file> -P check_layers.cmake
#
# RULES has one line per layer: the folder, then the folders it may include
# (written by app/CMakeLists.txt from the layers' link lists). A quoted or
# angled include of "app/<folder>/..." from any other folder, of the tests'
# or tools' code, or a folder of sources that is no layer fails the check
# with every breach named.

cmake_minimum_required(VERSION 3.25)
get_filename_component(APP_DIR "${APP_DIR}" ABSOLUTE)
file(STRINGS "${RULES}" rules)
set(layers "")
foreach(rule IN LISTS rules)
  string(REPLACE " " ";" words "${rule}")
  list(POP_FRONT words folder)
  list(APPEND layers ${folder})
  set(allowed_${folder} ${folder} ${words})
endforeach()

set(breaches "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${APP_DIR}" "${APP_DIR}/*")
foreach(folder IN LISTS folders)
  file(GLOB files RELATIVE "${APP_DIR}" "${APP_DIR}/${folder}/*.h" "${APP_DIR}/${folder}/*.cpp")
  if(NOT files)
    continue()
  endif()
  if(NOT folder IN_LIST layers)
    list(APPEND breaches "app/${folder}/ holds sources but is no layer of app/CMakeLists.txt")
    continue()
  endif()
  foreach(file IN LISTS files)
    file(STRINGS "${APP_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "[\"<]app/([^/\">]+)/")
        set(target ${CMAKE_MATCH_1})
        if(NOT target IN_LIST allowed_${folder})
          list(JOIN allowed_${folder} ", " may)
          list(APPEND breaches "app/${file} includes app/${target}/ (${folder} may include only ${may})")
        endif()
      elseif(line MATCHES "[\"<](tests|tools|bench|fuzz)/")
        list(APPEND breaches "app/${file} includes ${CMAKE_MATCH_1}/, which the program does not ship")
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "Layering breached:\n  ${text}")
endif()
