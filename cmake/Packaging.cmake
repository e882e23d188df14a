# The Debian package: the program (stripped, and stamped "deb" so the updater installs releases
# with the package tool: cmake/StampPackage.cmake), its desktop entry, AppStream metainfo, icons, manual page, changelog
# and machine-readable copyright. tests/e2e/deb_package.sh checks it with lintian and appstreamcli.
set(KELVO_PACKAGE_MAINTAINER "Kelvo Music developers <dev@localhost>" CACHE STRING
    "Maintainer of the Debian package and signer of its changelog, \"Name <address>\"")

set(pkg_dir ${PROJECT_BINARY_DIR}/packaging)

# The changelog is the one list of releases: the metainfo's releases and the manual page's date
# come from it, and its newest entry must be the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog_lines REGEX "^(kelvo-desktop \\(| -- )")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(KELVO_RELEASES "")
set(KELVO_RELEASE_DATE "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^kelvo-desktop \\(([^)]+)\\)")
    set(release ${CMAKE_MATCH_1})
  elseif(line MATCHES ", ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    list(FIND months ${CMAKE_MATCH_2} month)
    math(EXPR month "${month} + 1")
    set(day ${CMAKE_MATCH_1})
    if(month LESS 10)
      set(month 0${month})
    endif()
    if(day LESS 10)
      set(day 0${day})
    endif()
    set(date ${CMAKE_MATCH_3}-${month}-${day})
    if(NOT KELVO_RELEASE_DATE)
      if(NOT release STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "packaging/changelog.in: the newest entry is ${release}, the project ${PROJECT_VERSION}")
      endif()
      set(KELVO_RELEASE_DATE ${date})
    endif()
    string(APPEND KELVO_RELEASES "    <release version=\"${release}\" date=\"${date}\"/>\n")
  endif()
endforeach()
if(NOT KELVO_RELEASE_DATE)
  message(FATAL_ERROR "packaging/changelog.in holds no signed entry")
endif()
string(STRIP "${KELVO_RELEASES}" KELVO_RELEASES)

configure_file(packaging/changelog.in ${pkg_dir}/changelog @ONLY)
configure_file(packaging/kelvo-desktop.1.in ${pkg_dir}/kelvo-desktop.1 @ONLY)
configure_file(packaging/metainfo.xml.in ${pkg_dir}/${KELVO_APP_ID}.metainfo.xml @ONLY)
configure_file(packaging/copyright.in ${pkg_dir}/copyright.in @ONLY)
foreach(doc changelog kelvo-desktop.1)
  # Compressed without a name or time stamp, so the same sources give the same bytes.
  add_custom_command(OUTPUT ${pkg_dir}/${doc}.gz
                     COMMAND gzip -9nkf ${pkg_dir}/${doc}
                     DEPENDS ${pkg_dir}/${doc} VERBATIM)
  list(APPEND package_files ${pkg_dir}/${doc}.gz)
endforeach()
if(KELVO_BUILD_WEBUI)
  # The npm packages in the web bundle, read from the bundler after the web application is built.
  add_custom_command(OUTPUT ${pkg_dir}/copyright
                     COMMAND node ${PROJECT_SOURCE_DIR}/packaging/web-notices.mjs ${PROJECT_SOURCE_DIR}/webui
                             ${pkg_dir}/copyright.in ${pkg_dir}/copyright
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/web-notices.mjs ${pkg_dir}/copyright.in
                             ${PROJECT_BINARY_DIR}/config/webui.stamp ${PROJECT_SOURCE_DIR}/webui/package-lock.json
                     COMMENT "Listing the web bundle's npm packages in the copyright file" VERBATIM)
  list(APPEND package_files ${pkg_dir}/copyright)
else()
  message(STATUS "The web application is not built here: the package's copyright file is left out")
endif()
add_custom_target(kelvo_package_files ALL DEPENDS ${package_files})
add_dependencies(kelvo_package_files kelvo_config)  # which builds the web application

install(TARGETS kelvo-desktop RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvo-desktop.desktop DESTINATION share/applications)
install(FILES ${pkg_dir}/${KELVO_APP_ID}.metainfo.xml DESTINATION share/metainfo)
foreach(size 16 22 24 32 48 64 128)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME kelvo-desktop.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME kelvo-desktop.png)
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/scalable.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME kelvo-desktop.svg)
install(FILES ${pkg_dir}/kelvo-desktop.1.gz DESTINATION share/man/man1)
install(FILES ${pkg_dir}/changelog.gz DESTINATION share/doc/kelvo-desktop)
if(KELVO_BUILD_WEBUI)
  install(FILES ${pkg_dir}/copyright DESTINATION share/doc/kelvo-desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvo Music desktop client")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description.txt)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the libraries the program links, with the versions their symbols need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libavfilter is opened at run time by the player's rate stage, so no link names it: the package of
# the major version the headers gave (the soname it opens). Every release of that major version has
# the functions it looks up.
string(REGEX MATCH "^[0-9]+" avfilter_major "${AVFILTER_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libavfilter${avfilter_major}")
# The tray library is opened at run time too. The updater asks for the administrator's password
# through pkexec, or else through zenity or kdialog for sudo: either pair of alternatives is met by
# pkexec alone, or by sudo with one of the two dialogs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1, pkexec | sudo, pkexec | zenity | kdialog")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StampPackage.cmake)
set(KELVO_STAMP_TOOL ${PROJECT_SOURCE_DIR}/scripts/stamp-package-kind.sh)
set(CPACK_KELVO_STAMP_TOOL ${KELVO_STAMP_TOOL})
set(CPACK_KELVO_STRIP ${CMAKE_STRIP})
include(CPack)
