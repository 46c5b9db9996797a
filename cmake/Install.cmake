# Installing the program as a desktop application: the executable, its desktop
# entry, icons in the hicolor theme, AppStream metadata, a man page made from
# the terminal client's own help text, and the resource folder the program
# looks up beside its executable. Every file is made in the build tree at build
# time (target quorvane_data), so `cmake --install` and CPack only copy.
#
#   cmake --install build --prefix /usr          (DESTDIR=... for a staging tree)
#   cpack --config build/CPackConfig.cmake       (a Debian package)

include(GNUInstallDirs)

set(QUORVANE_APP_ID "com.quorvane.client")
set(QUORVANE_PRODUCT_NAME "Quorvane")
# GTK names the X11 window class after the program, so the desktop can tie
# the window to its entry.
set(QUORVANE_WM_CLASS "quorvane")
# The desktop entry starts the program found through PATH: the entry stays
# right whatever prefix the package or `cmake --install` chose.
set(QUORVANE_EXEC "quorvane")

# The resource folder (icons for notifications) relative to the executable,
# so a relocated install tree finds its own resources.
set(QUORVANE_INSTALL_RESOURCEDIR "${CMAKE_INSTALL_DATADIR}/quorvane")
file(RELATIVE_PATH QUORVANE_RESOURCE_FROM_BIN "/${CMAKE_INSTALL_BINDIR}"
     "/${QUORVANE_INSTALL_RESOURCEDIR}")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/commands/notifications_send.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "QUORVANE_RESOURCE_FROM_BIN=\"${QUORVANE_RESOURCE_FROM_BIN}\"")

set(_data_src ${PROJECT_SOURCE_DIR}/data)
set(_data_out ${CMAKE_BINARY_DIR}/data)
set(_hicolor ${_data_out}/icons/hicolor)

configure_file(${_data_src}/${QUORVANE_APP_ID}.desktop.in
               ${_data_out}/${QUORVANE_APP_ID}.desktop @ONLY)
configure_file(${_data_src}/${QUORVANE_APP_ID}.metainfo.xml.in
               ${_data_out}/${QUORVANE_APP_ID}.metainfo.xml @ONLY)

# The application icon and the tray icons share one drawing; only the badge
# colour differs, as in the icons the program draws at run time.
set(QUORVANE_ICON_BADGE "#2663eb")
configure_file(${_data_src}/icons/quorvane.svg.in
               ${_hicolor}/scalable/apps/${QUORVANE_APP_ID}.svg @ONLY)
configure_file(${_data_src}/icons/quorvane.svg.in
               ${_hicolor}/scalable/status/quorvane-tray-syncing.svg @ONLY)
set(QUORVANE_ICON_BADGE "#737a87")
configure_file(${_data_src}/icons/quorvane.svg.in
               ${_hicolor}/scalable/status/quorvane-tray-idle.svg @ONLY)
set(QUORVANE_ICON_BADGE "#d97805")
configure_file(${_data_src}/icons/quorvane.svg.in
               ${_hicolor}/scalable/status/quorvane-tray-attention.svg @ONLY)
set(QUORVANE_ICON_BADGE "#db2626")
configure_file(${_data_src}/icons/quorvane.svg.in
               ${_hicolor}/scalable/status/quorvane-tray-error.svg @ONLY)

set(_data_outputs "")
find_program(QUORVANE_RSVG_CONVERT rsvg-convert)
if(QUORVANE_RSVG_CONVERT)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(png ${_hicolor}/${size}x${size}/apps/${QUORVANE_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_hicolor}/${size}x${size}/apps
      COMMAND ${QUORVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${png}
              ${_hicolor}/scalable/apps/${QUORVANE_APP_ID}.svg
      DEPENDS ${_data_src}/icons/quorvane.svg.in
      VERBATIM)
    list(APPEND _data_outputs ${png})
  endforeach()
  foreach(state idle syncing attention error)
    set(png ${_hicolor}/32x32/status/quorvane-tray-${state}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_hicolor}/32x32/status
      COMMAND ${QUORVANE_RSVG_CONVERT} -w 32 -h 32 -o ${png}
              ${_hicolor}/scalable/status/quorvane-tray-${state}.svg
      DEPENDS ${_data_src}/icons/quorvane.svg.in
      VERBATIM)
    list(APPEND _data_outputs ${png})
  endforeach()
  # A run from the build tree finds its notification icon in icons/ beside
  # the executable.
  set(_build_icon ${CMAKE_BINARY_DIR}/icons/128x128.png)
  add_custom_command(
    OUTPUT ${_build_icon}
    COMMAND ${CMAKE_COMMAND} -E copy ${_hicolor}/128x128/apps/${QUORVANE_APP_ID}.png
            ${_build_icon}
    DEPENDS ${_hicolor}/128x128/apps/${QUORVANE_APP_ID}.png
    VERBATIM)
  list(APPEND _data_outputs ${_build_icon})
else()
  message(WARNING "rsvg-convert not found: no PNG icons are made or installed "
                  "(scripts/setup-deps.sh installs librsvg2-bin)")
endif()

# The man page is the terminal client's --help and --version, run from the
# freshly built program.
set(_man ${_data_out}/quorvane.1)
find_program(QUORVANE_HELP2MAN help2man)
if(QUORVANE_HELP2MAN)
  add_custom_command(
    OUTPUT ${_man}.gz
    COMMAND ${QUORVANE_HELP2MAN} --no-info --no-discard-stderr
            "--name=cloud sync client for the desktop and the terminal"
            "--output=${_man}" $<TARGET_FILE:quorvane>
    COMMAND gzip -9nf ${_man}
    DEPENDS quorvane
    VERBATIM)
  list(APPEND _data_outputs ${_man}.gz)
else()
  message(WARNING "help2man not found: no man page is made or installed "
                  "(scripts/setup-deps.sh installs help2man)")
endif()

# The package's library dependencies: dpkg-shlibdeps over the executable and
# the desktop module it carries (which CPack's own scan of the installed files
# cannot see), merged into one list at build time.
find_program(QUORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(_shlibdeps ${CMAKE_BINARY_DIR}/package/quorvane.substvars)
if(QUORVANE_DPKG_SHLIBDEPS)
  # dpkg-shlibdeps runs where it finds a debian/control, which may be empty.
  set(_shlibdeps_dir ${CMAKE_BINARY_DIR}/package/shlibdeps)
  file(MAKE_DIRECTORY ${_shlibdeps_dir}/debian)
  add_custom_command(
    OUTPUT ${_shlibdeps}
    COMMAND ${CMAKE_COMMAND} -E touch ${_shlibdeps_dir}/debian/control
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_shlibdeps}
    COMMAND ${QUORVANE_DPKG_SHLIBDEPS} --warnings=0 -T${_shlibdeps} $<TARGET_FILE:quorvane>
            $<TARGET_FILE:quorvane_desktop>
    DEPENDS quorvane quorvane_desktop
    WORKING_DIRECTORY ${_shlibdeps_dir}
    COMMENT "Computing the package's library dependencies"
    VERBATIM)
  list(APPEND _data_outputs ${_shlibdeps})
else()
  message(WARNING "dpkg-shlibdeps not found: no Debian package can be made "
                  "(scripts/setup-deps.sh installs dpkg-dev)")
endif()

add_custom_target(quorvane_data ALL DEPENDS ${_data_outputs})

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_data_out}/${QUORVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_data_out}/${QUORVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${_hicolor} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
if(QUORVANE_RSVG_CONVERT)
  install(FILES ${_hicolor}/128x128/apps/${QUORVANE_APP_ID}.png
          DESTINATION ${QUORVANE_INSTALL_RESOURCEDIR}/icons RENAME 128x128.png)
endif()
if(QUORVANE_HELP2MAN)
  install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian package: library dependencies computed by dpkg-shlibdeps, plus
# the programs the executable starts or loads by name, which no library scan
# can see.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvane")
set(CPACK_PACKAGE_VENDOR "${QUORVANE_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cloud sync client for the desktop and the terminal")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Keeps local folders in sync with cloud storage, two-way or one way,\n"
    "from a desktop window with a tray icon or from a terminal client. The\n"
    "transfers are made by rclone.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
# The libraries come from the list computed at build time (above), read when
# cpack runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(_cpack_project ${CMAKE_BINARY_DIR}/package/CPackProject.cmake)
file(CONFIGURE OUTPUT ${_cpack_project} @ONLY CONTENT [[
if(NOT EXISTS "@_shlibdeps@")
  message(FATAL_ERROR "@_shlibdeps@ is missing: build the project before packaging")
endif()
file(STRINGS "@_shlibdeps@" _libraries REGEX "^shlibs:Depends=")
string(REGEX REPLACE "^shlibs:Depends=" "" _libraries "${_libraries}")
if(_libraries)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${_libraries}")
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${_cpack_project})
# rclone is the only worker; the tray library is loaded at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rclone, libayatana-appindicator3-1")
# Desktop notifications are sent through notify-send.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify-bin")
set(CPACK_STRIP_FILES ON)
include(CPack)
