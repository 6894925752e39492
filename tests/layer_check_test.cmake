# The include check of the layers (cmake/check-layer-includes.cmake) on the
# fixture tree tests/layer_check/: a layer that keeps to what it is built on
# passes and is stamped; one that does not fails, unstamped, naming every
# stray #include and nothing else.
#   cmake -DCHECK=FILE -DFIXTURE=DIR -DWORK=DIR -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)

# expect(LAYER ALLOWED PASSES [LINE...]): the check of LAYER, built on
# ALLOWED, passes or not, and its report names exactly the LINEs.
function(expect layer allowed passes)
  set(stamp ${WORK}/${layer}.includes-checked)
  file(REMOVE ${stamp})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DLAYER=${layer}
            -DALLOWED=${allowed} -DLAYERS=ioarea,console,quillostat
            -DSTAMP=${stamp} -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(passes AND NOT result EQUAL 0)
    message(SEND_ERROR "${layer}: the check failed:\n${output}")
  elseif(NOT passes AND result EQUAL 0)
    message(SEND_ERROR "${layer}: the check passed")
  endif()
  if(passes AND NOT EXISTS ${stamp})
    message(SEND_ERROR "${layer}: passed but not stamped")
  elseif(NOT passes AND EXISTS ${stamp})
    message(SEND_ERROR "${layer}: failed but stamped")
  endif()
  string(REGEX MATCHALL ": #include \"" named "${output}")
  list(LENGTH named named_count)
  list(LENGTH ARGN expected_count)
  if(NOT named_count EQUAL expected_count)
    message(SEND_ERROR "${layer}: ${named_count} lines named, not "
                       "${expected_count}:\n${output}")
  endif()
  foreach(line IN LISTS ARGN)
    string(FIND "${output}" "${line}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${layer}: \"${line}\" not named:\n${output}")
    endif()
  endforeach()
endfunction()

expect(console "console,ioarea" TRUE)
expect(ioarea ioarea FALSE "ioarea/record.cpp: #include \"console/shell.h\"")
expect(quillostat "quillostat,ioarea" FALSE
       "quillostat/tool.cpp: #include \"console/shell.h\""
       "quillostat/tool.h: #include \"../console/shell.h\" (a path out")
# Built on console too, quillostat still may not climb out of its folder.
expect(quillostat "quillostat,console,ioarea" FALSE
       "quillostat/tool.h: #include \"../console/shell.h\" (a path out")
