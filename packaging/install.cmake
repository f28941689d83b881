# What `cmake --install` puts where, and the Debian package made of it
# (`cpack -G DEB`, see ./dev package).
include(GNUInstallDirs)

install(TARGETS korvo-cast RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page states the version of project(). Debian keeps manual pages
# compressed; -n leaves out the time stamp, so the same page gives the same bytes.
configure_file(packaging/korvo-cast.1.in ${CMAKE_CURRENT_BINARY_DIR}/korvo-cast.1 @ONLY)
set(kc_man ${CMAKE_CURRENT_BINARY_DIR}/korvo-cast.1.gz)
add_custom_command(
  OUTPUT ${kc_man}
  COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/korvo-cast.1 > ${kc_man}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/korvo-cast.1
  COMMENT "Compressing the manual page")
add_custom_target(korvo-cast-man ALL DEPENDS ${kc_man})
install(FILES ${kc_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES packaging/korvo-cast.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvo-cast)

install(FILES ${web_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/korvo-cast/web)

# The unit names the program by its full path, which is only known when
# installing (a package installs under /usr whatever this tree was set up with).
install(CODE "
  set(KC_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/korvo-cast-bridge.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/korvo-cast-bridge.service\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvo-cast-bridge.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvo-cast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvo Cast developers <dev@korvocast.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put web videos and local files on a TV from the command line")
set(CPACK_PACKAGE_DESCRIPTION
    "korvo-cast finds the screens on the home network (DLNA renderers over\n\
SSDP, Google Cast devices and AirPlay receivers over mDNS), turns a web\n\
link into an address a screen can play, shares local files over HTTP,\n\
and starts and controls playback on Google Cast screens and DLNA\n\
renderers. It also runs as a loopback bridge for its web player page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# yt-dlp finds the media of pages that hide it; bash-completion loads ours.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "yt-dlp, bash-completion")
include(CPack)
