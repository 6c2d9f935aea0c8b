# Debian packages through CPack: vnconduva (server, tools, libraries, activation) and
# vnconduva-dev (headers, pkg-config files, CMake package). Build them from a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr (tools/package.sh does), since the activation file, the unit and
# the pkg-config files carry the prefix chosen at configure time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vnconduva)
set(CPACK_PACKAGE_VENDOR Varnel)
set(CPACK_PACKAGE_CONTACT "Varnel <support@varnel.de>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shared, centrally configured HTTP access for desktop applications")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the package's own libraries; dpkg-shlibdeps finds them here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/client ${CMAKE_BINARY_DIR}/beacon)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vnconduva)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# The server is started by a session bus; the system's proxy settings come from GSettings.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"Shared, centrally configured HTTP access for desktop applications
 VnConduva is a per-user D-Bus service: proxy choice per URL, proxy scripts, proxy and
 server authentication, dial-up/VPN on demand, a local HTTP proxy and tunnels on loopback.
 The package also holds the vnbeacon library (updates and news for host applications),
 the client library and the tools vnfetch, vnconduva-version and vnbeacon-tool.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vnconduva-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "vnconduva (= ${PROJECT_VERSION}), libglib2.0-dev, libdbus-1-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"Development files of VnConduva's client library and of vnbeacon
 Headers, pkg-config files (vnconduva-client, vnbeacon) and the CMake package
 (find_package(VnConduva)).")
include(CPack)
