# What `cmake --install` puts where, and the ZIP that CPack makes of the
# Windows build. Three install components, so a package can leave the
# stand-in out:
#   quillou     the console, its man page (or README.txt) and the licence
#   quillostat  the companion for scripts and monitoring, likewise
#   quillosim   the stand-in manager for tests and demos, likewise
# `cmake --install BUILD --component quillou` installs the console alone;
# without --component, all are installed.
#
#   Linux:   PREFIX/bin/quillou, PREFIX/bin/quillosim, PREFIX/bin/quillostat,
#            their man pages in PREFIX/share/man/man1 and the licence in
#            PREFIX/share/doc/quillou (and .../quillosim, .../quillostat)
#   Windows: quillou.exe, quillosim.exe, quillostat.exe, README.txt,
#            LICENSE.txt and quillo-collector.cmd (quillostat's, for the
#            windows_exporter textfile collector) side by side, which is
#            what the ZIP holds:
#              cpack --config build/win32/CPackConfig.cmake -G ZIP
#            gives quillou-<version>-win32.zip, and SHA256SUMS beside it
#            (cmake/release-sums.cmake).
set(QUILLOU_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  install(TARGETS quillou RUNTIME DESTINATION . COMPONENT quillou)
  install(TARGETS quillosim RUNTIME DESTINATION . COMPONENT quillosim)
  install(TARGETS quillostat RUNTIME DESTINATION . COMPONENT quillostat)
  # Windows users open them in Notepad: CR LF line ends whatever the checkout
  # has.
  configure_file(${PROJECT_SOURCE_DIR}/doc/README-windows.txt
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${QUILLOU_LICENSE} ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .
          COMPONENT quillou)
  # cmd.exe reads a batch file with LF line ends wrongly (a goto may miss its
  # label), so CR LF too; beside quillostat.exe, which it runs.
  configure_file(${PROJECT_SOURCE_DIR}/quillostat/quillo-collector.cmd
                 ${CMAKE_CURRENT_BINARY_DIR}/quillo-collector.cmd
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillo-collector.cmd
          DESTINATION . COMPONENT quillostat)
  foreach(component quillou quillosim quillostat)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .
            COMPONENT ${component})
  endforeach()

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
  set(CPACK_RESOURCE_FILE_LICENSE ${QUILLOU_LICENSE})
  # The files at the ZIP's top, no folder around them.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Debug symbols are no use to the people who download it.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Console for the Quillo connection manager")
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/release-sums.cmake)
  include(CPack)
else()
  include(GNUInstallDirs)
  foreach(program quillou quillosim quillostat)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${program})
    install(FILES ${PROJECT_SOURCE_DIR}/doc/${program}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${program})
    install(FILES ${QUILLOU_LICENSE}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${program}
            COMPONENT ${program})
  endforeach()
endif()
