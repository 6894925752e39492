# The monitoring kit, installed with the quillostat component (POSIX):
#   PREFIX/lib/quillostat/quillo-textfile            the collector script
#   PREFIX/lib/systemd/system/quillo-textfile.service  runs it (oneshot)
#   PREFIX/lib/systemd/system/quillo-textfile.timer    every 15 seconds
#   PREFIX/share/quillostat/quillo.rules.yml          Prometheus alert rules
# The script and the service name installed paths, so they are made from
# their .in files when installing, with the prefix `cmake --install --prefix`
# gives (not the one configured); DESTDIR stays out of them.
set(QUILLOU_MONITORING_SOURCE ${PROJECT_SOURCE_DIR}/monitoring)
set(QUILLOU_MONITORING_BUILD ${PROJECT_BINARY_DIR}/monitoring)

install(CODE "
  set(QUILLOSTAT \"\${CMAKE_INSTALL_PREFIX}/bin/quillostat\")
  set(QUILLO_TEXTFILE \"\${CMAKE_INSTALL_PREFIX}/lib/quillostat/quillo-textfile\")
  configure_file(\"${QUILLOU_MONITORING_SOURCE}/quillo-textfile.in\"
                 \"${QUILLOU_MONITORING_BUILD}/quillo-textfile\" @ONLY)
  configure_file(\"${QUILLOU_MONITORING_SOURCE}/quillo-textfile.service.in\"
                 \"${QUILLOU_MONITORING_BUILD}/quillo-textfile.service\" @ONLY)
" COMPONENT quillostat)
install(PROGRAMS ${QUILLOU_MONITORING_BUILD}/quillo-textfile
        DESTINATION lib/quillostat COMPONENT quillostat)
install(FILES ${QUILLOU_MONITORING_BUILD}/quillo-textfile.service
              ${QUILLOU_MONITORING_SOURCE}/quillo-textfile.timer
        DESTINATION lib/systemd/system COMPONENT quillostat)
install(FILES ${QUILLOU_MONITORING_SOURCE}/quillo.rules.yml
        DESTINATION share/quillostat COMPONENT quillostat)
