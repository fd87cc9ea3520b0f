# Install rules and the Debian package (scripts/package.sh runs cpack -G DEB).
# Included from the top CMakeLists.txt after every target exists.
include(GNUInstallDirs)

set(tarnwick_gui_dir "${PROJECT_SOURCE_DIR}/tarnwick-gui/native")
set(tarnwick_app_id com.larkspan.tarnwick)

install(TARGETS tarnwick-relay-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARNWICK_BUILD_GUI)
  install(TARGETS tarnwick-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${tarnwick_gui_dir}/${tarnwick_app_id}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES "${tarnwick_gui_dir}/${tarnwick_app_id}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 32x32 48x48 64x64 128x128 256x256 512x512)
    install(FILES "${tarnwick_gui_dir}/icons/${size}.png"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
            RENAME ${tarnwick_app_id}.png)
  endforeach()
  install(FILES "${tarnwick_gui_dir}/icons/icon.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${tarnwick_app_id}.svg)

  # The default relay host is a build setting, so the manual page shows this build's URLs.
  set(man_page "${CMAKE_CURRENT_BINARY_DIR}/tarnwick-gui.1")
  configure_file("${tarnwick_gui_dir}/tarnwick-gui.1.in" "${man_page}" @ONLY)
  # -n leaves out the name and time stamp, so the same page gives the same bytes.
  add_custom_command(
    OUTPUT "${man_page}.gz"
    COMMAND gzip -9 -n -c "${man_page}" > "${man_page}.gz"
    DEPENDS "${man_page}"
    COMMENT "Compressing the manual page")
  add_custom_target(tarnwick_man_page ALL DEPENDS "${man_page}.gz")
  install(FILES "${man_page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  if(TARNWICK_BUILD_TESTS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME gui_manpage_test
             COMMAND Python3::Interpreter "${tarnwick_gui_dir}/tests/manpage_test.py"
                     $<TARGET_FILE:tarnwick-gui> "${man_page}")
    set_tests_properties(gui_manpage_test PROPERTIES TIMEOUT 60 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()

# The package's copyright notice and changelog, where Debian keeps them.
set(changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz")
add_custom_command(
  OUTPUT "${changelog}"
  COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${changelog}"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
  COMMENT "Compressing the changelog")
add_custom_target(tarnwick_changelog ALL DEPENDS "${changelog}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${changelog}" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Everything the install rules take from the build tree; scripts/package.sh
# builds this alone, since cpack installs without building.
add_custom_target(tarnwick_package_contents)
add_dependencies(tarnwick_package_contents tarnwick-relay-sim tarnwick_changelog)
if(TARNWICK_BUILD_GUI)
  add_dependencies(tarnwick_package_contents tarnwick-gui tarnwick_man_page)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Larkspan)
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <tarnwick@larkspan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Level II market depth viewer")
set(CPACK_PACKAGE_DESCRIPTION
    "Type a ticker and the window shows the live two-sided depth ladder of that
symbol from a market-data relay over WebSocket or QUIC, with the best bid and
ask and the spread, order-flow statistics, time and sales, a company line and
the Limit Up-Limit Down price band.
.
The package holds the desktop program tarnwick-gui and the relay simulator
tarnwick-relay-sim, which serves a synthetic market for trying it out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_ERROR_ON_ABSOLUTE_INSTALL_DESTINATION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries found above: the page's monospace font, so the ladder
# never falls back to a proportional one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
