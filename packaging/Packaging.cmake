# Debian packages built by CPack (`cpack -G DEB` in a Release build tree):
#   trelgridmanage        the manager and trelbackup in /opt/trelgrid/bin, the menu entry, the icon,
#                         the AppStream metadata, /usr/bin/trelbackup and the installation's
#                         repair program /usr/lib/trelgridmanage/trelrepair (root's)
#   trelgrid-demo-server  the stand-in server trelnode, its shipped database and the app/ files
# The installation root is /opt/trelgrid; what lies outside it is installed only into the packages
# (EXCLUDE_FROM_ALL), so `cmake --install` into a demo folder never touches /usr.

set(TREL_SCREENSHOTS_URL "https://example.org/trelgridmanage/screenshots"
    CACHE STRING "Public address of the folder docs/screenshots, for the AppStream metadata")
set(TREL_PACKAGE_MAINTAINER "trelgridmanage developers <trelgridmanage@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(TREL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TREL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(TREL_MANAGER_COMPONENT manager)
set(TREL_DEMO_COMPONENT demoserver)

# The version's last number is the release date, yymmdd.
string(REGEX MATCH "([0-9][0-9])([0-9][0-9])([0-9][0-9])$" _trel_date "${PROJECT_VERSION_PATCH}")
set(TREL_RELEASE_DATE "20${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
execute_process(COMMAND date -u -R -d "${TREL_RELEASE_DATE}" OUTPUT_VARIABLE TREL_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TREL_PACKAGE_MAINTAINER}")
# The Debian revision: raised whenever the packaging changes, so that apt upgrades an installed one.
# Its changelog entry carries the date the revision was made.
set(TREL_DEBIAN_REVISION 1)
set(TREL_DEBIAN_REVISION_DATE 2026-12-13)
set(TREL_DEBIAN_VERSION ${PROJECT_VERSION}-${TREL_DEBIAN_REVISION})
execute_process(COMMAND date -u -R -d "${TREL_DEBIAN_REVISION_DATE}" OUTPUT_VARIABLE TREL_DEBIAN_REVISION_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${TREL_PACKAGING_DIR}/trelgridmanage.metainfo.xml.in
               ${TREL_PACKAGING_OUT}/org.trelgrid.trelgridmanage.metainfo.xml @ONLY)

# The 48x48 icon is drawn from the SVG, so there is one drawing.
find_program(TREL_RSVG_CONVERT rsvg-convert REQUIRED)
add_custom_command(
    OUTPUT ${TREL_PACKAGING_OUT}/trelgridmanage.png
    COMMAND ${TREL_RSVG_CONVERT} -w 48 -h 48 -o ${TREL_PACKAGING_OUT}/trelgridmanage.png
            ${TREL_PACKAGING_DIR}/trelgridmanage.svg
    DEPENDS ${TREL_PACKAGING_DIR}/trelgridmanage.svg
    VERBATIM)

# gzip -9n, as Debian ships changelogs and manual pages.
function(trel_gzip source output)
    add_custom_command(
        OUTPUT ${output}
        COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${output}
        DEPENDS ${source}
        VERBATIM)
endfunction()

# Each package's documentation folder holds its copyright file and a compressed changelog, named
# changelog.Debian.gz as the version carries a Debian revision.
set(_trel_doc_outputs ${TREL_PACKAGING_OUT}/trelgridmanage.png ${TREL_PACKAGING_OUT}/trelbackup.1.gz)
trel_gzip(${TREL_PACKAGING_DIR}/trelbackup.1 ${TREL_PACKAGING_OUT}/trelbackup.1.gz)
foreach(_trel_package trelgridmanage trelgrid-demo-server)
    set(TREL_CHANGELOG_PACKAGE ${_trel_package})
    configure_file(${TREL_PACKAGING_DIR}/changelog.in ${TREL_PACKAGING_OUT}/${_trel_package}/changelog @ONLY)
    trel_gzip(${TREL_PACKAGING_OUT}/${_trel_package}/changelog
              ${TREL_PACKAGING_OUT}/${_trel_package}/changelog.Debian.gz)
    list(APPEND _trel_doc_outputs ${TREL_PACKAGING_OUT}/${_trel_package}/changelog.Debian.gz)
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${_trel_doc_outputs})

# /usr/bin/trelbackup: an absolute link, as links between top-level folders are.
file(CREATE_LINK /opt/trelgrid/bin/trelbackup ${TREL_PACKAGING_OUT}/trelbackup SYMBOLIC)

set(_trel_package_only COMPONENT ${TREL_MANAGER_COMPONENT} EXCLUDE_FROM_ALL)
install(FILES ${TREL_PACKAGING_DIR}/trelgridmanage.desktop DESTINATION /usr/share/applications ${_trel_package_only})
install(FILES ${TREL_PACKAGING_DIR}/trelgridmanage.svg
        DESTINATION /usr/share/icons/hicolor/scalable/apps ${_trel_package_only})
install(FILES ${TREL_PACKAGING_OUT}/trelgridmanage.png DESTINATION /usr/share/icons/hicolor/48x48/apps
        ${_trel_package_only})
install(FILES ${TREL_PACKAGING_OUT}/org.trelgrid.trelgridmanage.metainfo.xml DESTINATION /usr/share/metainfo
        ${_trel_package_only})
install(FILES ${TREL_PACKAGING_OUT}/trelbackup DESTINATION /usr/bin ${_trel_package_only})
install(FILES ${TREL_PACKAGING_OUT}/trelbackup.1.gz DESTINATION /usr/share/man/man1 ${_trel_package_only})
foreach(_trel_pair "trelgridmanage;${TREL_MANAGER_COMPONENT}" "trelgrid-demo-server;${TREL_DEMO_COMPONENT}")
    list(GET _trel_pair 0 _trel_package)
    list(GET _trel_pair 1 _trel_component)
    install(FILES ${TREL_PACKAGING_DIR}/copyright ${TREL_PACKAGING_OUT}/${_trel_package}/changelog.Debian.gz
            DESTINATION /usr/share/doc/${_trel_package} COMPONENT ${_trel_component} EXCLUDE_FROM_ALL)
    install(FILES ${TREL_PACKAGING_DIR}/lintian-overrides DESTINATION /usr/share/lintian/overrides
            RENAME ${_trel_package} COMPONENT ${_trel_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelgridmanage)
set(CPACK_PACKAGE_VENDOR "trelgridmanage developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TREL_DEBIAN_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/trelgrid)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${TREL_MANAGER_COMPONENT} ${TREL_DEMO_COMPONENT})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_MANAGER_PACKAGE_NAME trelgridmanage)
string(CONCAT CPACK_COMPONENT_MANAGER_DESCRIPTION
    "tray manager of the trelgrid application server\n"
    "Sits in the notification area and looks after the application server trelnode\n"
    "installed beside it in /opt/trelgrid: starts, watches and stops it, edits its\n"
    "settings, opens its web pages, starts at logon, and backs up and restores its\n"
    "data as dated ZIP archives. Members of the group trelgrid run it without root.")
set(CPACK_DEBIAN_MANAGER_PACKAGE_DEPENDS "adduser, qt6-translations-l10n")
set(CPACK_DEBIAN_MANAGER_PACKAGE_RECOMMENDS "gnome-shell-extension-appindicator, xdg-utils")
# One script closes the shipped folders before dpkg unpacks or removes files: preinst and prerm.
configure_file(${TREL_PACKAGING_DIR}/preinst ${TREL_PACKAGING_OUT}/prerm COPYONLY)
set(_trel_scripts ${TREL_PACKAGING_DIR}/preinst ${TREL_PACKAGING_OUT}/prerm ${TREL_PACKAGING_DIR}/postinst)
set(CPACK_DEBIAN_MANAGER_PACKAGE_CONTROL_EXTRA ${_trel_scripts} ${TREL_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_MANAGER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEMOSERVER_PACKAGE_NAME trelgrid-demo-server)
string(CONCAT CPACK_COMPONENT_DEMOSERVER_DESCRIPTION
    "stand-in application server for trying trelgridmanage\n"
    "The stand-in server trelnode with its shipped database and web files, installed\n"
    "in /opt/trelgrid beside the manager, for trying the manager without the real\n"
    "application server.")
set(CPACK_COMPONENT_DEMOSERVER_DEPENDS ${TREL_MANAGER_COMPONENT})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEMOSERVER_PACKAGE_CONTROL_EXTRA ${_trel_scripts})
set(CPACK_DEBIAN_DEMOSERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
