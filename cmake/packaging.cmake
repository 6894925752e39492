# What `cmake --install` puts where, and the ZIP that CPack makes of the
# Windows build.
#
#   Linux:   PREFIX/bin/quillou, PREFIX/bin/quillosim, PREFIX/bin/quillostat
#            and their man pages in PREFIX/share/man/man1
#   Windows: quillou.exe, quillosim.exe, quillostat.exe and README.txt side by
#            side, which is what the ZIP holds:
#              cpack --config build/win32/CPackConfig.cmake -G ZIP
#            gives quillou-<version>-win32.zip.
if(WIN32)
  install(TARGETS quillou quillosim quillostat RUNTIME DESTINATION .)
  # Windows users open it in Notepad: CR LF line ends whatever the checkout
  # has.
  configure_file(${PROJECT_SOURCE_DIR}/doc/README-windows.txt
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(QUILLOU_PACKAGE_SYSTEM win32)
  else()
    set(QUILLOU_PACKAGE_SYSTEM win64)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME quillou)
  set(CPACK_PACKAGE_VENDOR "QuilloU developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_FILE_NAME
      "quillou-${PROJECT_VERSION}-${QUILLOU_PACKAGE_SYSTEM}")
  # The four files at the ZIP's top, no folder around them.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Debug symbols are no use to the people who download it.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Console for the Quillo connection manager")
  include(CPack)
else()
  include(GNUInstallDirs)
  install(TARGETS quillou quillosim quillostat
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/doc/quillou.1
                ${PROJECT_SOURCE_DIR}/doc/quillosim.1
                ${PROJECT_SOURCE_DIR}/doc/quillostat.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
