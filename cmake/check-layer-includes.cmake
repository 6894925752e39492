# Checks that one layer's sources and headers include only its own headers and
# those of the layers it is built on. Run by the build before the layer's
# library is compiled (see quillou_layer in CMakeLists.txt):
#   cmake -DROOT=DIR -DLAYER=NAME -DALLOWED=A,B -DLAYERS=A,B,C -DSTAMP=FILE
#         -P check-layer-includes.cmake
# ROOT/LAYER holds the layer's files; its tests (*_test.cpp) are not part of
# it. An #include "X/..." whose X is one of LAYERS but not one of ALLOWED,
# and any #include that climbs out of a folder with "..", fails the check,
# which names each such line. On success STAMP is touched.
cmake_minimum_required(VERSION 3.25)
foreach(variable ROOT LAYER ALLOWED LAYERS STAMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check-layer-includes: ${variable} is not set")
  endif()
endforeach()
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" layers "${LAYERS}")

file(GLOB files "${ROOT}/${LAYER}/*.h" "${ROOT}/${LAYER}/*.cpp")
list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
set(faults "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" path "${line}")
    file(RELATIVE_PATH name "${ROOT}" "${file}")
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND faults "\n  ${name}: #include \"${path}\" (a path out of its folder)")
      continue()
    endif()
    if(NOT path MATCHES "^([^/]+)/")
      continue()
    endif()
    set(layer "${CMAKE_MATCH_1}")
    if(layer IN_LIST layers AND NOT layer IN_LIST allowed)
      string(APPEND faults "\n  ${name}: #include \"${path}\"")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" ", " allowed_text "${allowed}")
  message(FATAL_ERROR
    "the ${LAYER} layer may include only ${allowed_text}:${faults}")
endif()
file(TOUCH "${STAMP}")
