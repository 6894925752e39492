# Run by CPack once it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# writes SHA256SUMS beside them, one line per package in sha256sum's format,
# "<hash in lower-case hex>  <file name>", so a download can be checked with
# `sha256sum -c SHA256SUMS`, certutil -hashfile or PowerShell's Get-FileHash.
# A package made again replaces the file. The packages are still in CPack's
# work directory when this runs; the copies that CPack then puts in
# CPACK_PACKAGE_DIRECTORY (cpack -B) are the same bytes under the same names.
if(NOT CPACK_PACKAGE_FILES)
  message(FATAL_ERROR "release-sums.cmake: CPack made no package")
endif()
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
message(STATUS "release-sums.cmake: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS written")
