# Two Debian packages from one build: "tarnvale", the desktop client, and "tarnvale-server",
# the catalogue service, which needs no Qt. Their library dependencies are found by
# dpkg-shlibdeps from the executables, never typed here.
set(CPACK_PACKAGE_NAME "tarnvale")
set(CPACK_PACKAGE_VENDOR "The Tarnvale developers")
set(CPACK_PACKAGE_CONTACT "Tarnvale maintainers <maintainers@tarnvale.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")

set(CPACK_DEB_COMPONENT_INSTALL ON)
# A package for each part built: a Qt-free build (TARNVALE_BUILD_CLIENT=OFF) makes the
# service's alone.
set(CPACK_COMPONENTS_ALL "")
if(TARNVALE_BUILD_CLIENT)
    list(APPEND CPACK_COMPONENTS_ALL client)
endif()
if(TARNVALE_BUILD_SERVER)
    list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The project's public web address. It has none yet, so the packages and the metainfo name no
# home page: the catalogue service's address (TARNVALE_BASE_URL) is not the program's home,
# and by default it is this machine's own.
set(TARNVALE_HOMEPAGE "" CACHE STRING
    "The project's public web address, the packages' and the metainfo's home page (none: empty)")
if(TARNVALE_HOMEPAGE)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARNVALE_HOMEPAGE}")
endif()

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME "tarnvale")
# "net", not "games": it is a network client for a game, and holds no game itself.
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION "net")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "desktop client of a community catalogue of Halo mods
Tarnvale lists the mods of one edition of the game Halo (Trial, Full, Halo or
Halo 2) from a catalogue service, with each mod's name, author and map. A mod
is downloaded inside the program or through the web browser. The program also
reports broken links and bad mods, lists utilities, and submits a mod of the
user's own to the catalogue.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME "tarnvale-server")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION "net")
# Its maintainer scripts make the user tarnvale (adduser) and enable, start, restart and stop
# the units as debhelper's do; /etc/default/tarnvale-server is a conffile. The library
# dependencies found by dpkg-shlibdeps are added to these.
# debconf asks whether a purge deletes the catalogue.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, debconf (>= 0.5) | debconf-2.0")
set(tarnvale_server_control ${CMAKE_CURRENT_LIST_DIR}/tarnvale-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${tarnvale_server_control}/postinst ${tarnvale_server_control}/prerm
    ${tarnvale_server_control}/postrm ${tarnvale_server_control}/conffiles
    ${tarnvale_server_control}/config ${tarnvale_server_control}/templates)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "catalogue service of the Tarnvale mod catalogue
tarnvale-server serves a catalogue folder to the Tarnvale desktop client over
HTTP: mod and utility lists, banned-address and map lists, uploaded mod files,
and the request script that takes reports and submissions, which it keeps in
an SQLite or a PostgreSQL database. Moderation commands approve or reject
submissions and ban addresses. It comes with systemd units for one service or
several instances, installed disabled. It needs no graphical libraries.")

include(CPack)
