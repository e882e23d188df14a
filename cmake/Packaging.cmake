# The Debian package: the program, its desktop entry and icons. The packaged executable is
# stamped "deb" so the updater installs releases with the package tool.
install(TARGETS kelvo-desktop RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvo-desktop.desktop DESTINATION share/applications)
foreach(size 32 128)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME kelvo-desktop.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME kelvo-desktop.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kelvo Music desktop client")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvo Music developers <dev@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# libavfilter8 is opened at run time by the player's rate stage, so no link names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgtk-3-0, libwebkit2gtk-4.1-0, libcurl4, libavformat59, libavcodec59, libavfilter8, libswresample4, libflac12, libasound2, libsodium23, libarchive13, libbrotli1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1")
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StampPackage.cmake)
set(KELVO_STAMP_TOOL ${PROJECT_SOURCE_DIR}/scripts/stamp-package-kind.sh)
set(CPACK_KELVO_STAMP_TOOL ${KELVO_STAMP_TOOL})
include(CPack)
