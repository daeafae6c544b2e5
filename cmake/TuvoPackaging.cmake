# Debian packages, made by CPack's DEB generator (scripts/package): tuvo, the program, from the
# install() rules of component client, and tuvo-service, the reference memo service, from those of
# component service. Dependencies on libraries come from dpkg-shlibdeps; what the program loads
# by name at run time (the SVG icon plugin, the Korean font, libcurl at the first request) is named
# here.
set(TUVO_PACKAGE_MAINTAINER "tuvo maintainers <maintainers@users.noreply.c-seed-c535da28.example>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tuvo)
set(CPACK_PACKAGE_VENDOR "tuvo maintainers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "${TUVO_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TUVO_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL)
if(TUVO_BUILD_UI)
    list(APPEND CPACK_COMPONENTS_ALL client)
endif()
if(TUVO_BUILD_SERVER)
    list(APPEND CPACK_COMPONENTS_ALL service)
endif()
# tuvo_0.9.0_amd64.deb: a native package, so no Debian revision.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tuvo)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "fonts-nanum-coding, libqt6svg6, libcurl4")
# Qt's Korean texts: the standard buttons of message boxes read 확인 and 취소.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS qt6-translations-l10n)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS tuvo-service)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION [=[desktop client for a web-hosted sticky-memo service
A member logs in; the main window lists the member's memos, each row tinted
in the memo's colour, and shows three pages of the service. Each memo opens
in its own borderless, always-on-top coloured pad where title and text are
edited; closing a changed pad stores it on the service. The main window
hides in the tray. The user interface is Korean.
.
This build talks to the memo service at
${TUVO_SERVICE_SCHEME}://${TUVO_SERVICE_HOST}:${TUVO_SERVICE_PORT}/.
A settings file, /etc/xdg/tuvo/tuvo.conf or a user's ~/.config/tuvo/tuvo.conf,
may name another.]=])
string(CONFIGURE "${CPACK_DEBIAN_CLIENT_DESCRIPTION}" CPACK_DEBIAN_CLIENT_DESCRIPTION)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/client/conffiles)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tuvo-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION [=[reference memo service for the tuvo client
The self-hostable memo service the tuvo desktop client talks to: sign-up and
profile pages, login, the memo list, and storing, reading and deleting
memos, kept in one SQLite database.
.
The package installs a hardened systemd unit, neither enabled nor started;
once enabled it listens on 127.0.0.1:8080 and keeps its database in
/var/lib/tuvo-service.]=])
set(tuvo_service_control ${CMAKE_CURRENT_SOURCE_DIR}/packaging/service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${tuvo_service_control}/postinst ${tuvo_service_control}/prerm ${tuvo_service_control}/postrm
    ${tuvo_service_control}/conffiles)

include(CPack)
