# Proxy lists, exclusions and the memory of unreachable proxies: what requests, the local proxy
# and tunnels share.
add_library(vn_proxylist STATIC ${CMAKE_CURRENT_LIST_DIR}/VnProxyList.cpp)
vn_headers(vn_proxylist PUBLIC HEADERS VnProxyList.h)
target_link_libraries(vn_proxylist PUBLIC vn_platform_shared vn_log)

# Proxy resolution, the optional-library loader, script discovery and download, and the
# system proxy settings import. Included from this folder's CMakeLists.txt.
add_library(vn_proxy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VnModule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VnProxyConfigHelper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VnAutoProxyHelper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VnSessionConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VnSessionConnectionRas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VnSystemProxySettings.cpp)
vn_headers(vn_proxy PUBLIC HEADERS VnModule.h VnProxyConfigHelper.h VnAutoProxyHelper.h VnSessionConnection.h
  VnSystemProxySettings.h)
target_link_libraries(vn_proxy PUBLIC vn_log vn_curl vn_configdata vn_jsproxy_api PkgConfig::CURL PkgConfig::GIO ${CMAKE_DL_LIBS})
target_link_libraries(vn_proxy PRIVATE PkgConfig::PSL)
# The engine is loaded by name, never linked; the build makes sure it exists and can be found
# by whatever links vn_proxy while running from the build tree (CMAKE_BUILD_RPATH, which
# installing removes). An old-style RPATH, because the executable's RUNPATH would not apply when
# a sanitizer's dlopen wrapper is the caller.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/jsproxy ${CMAKE_CURRENT_BINARY_DIR}/jsproxy)
add_dependencies(vn_proxy vnjsproxy)
target_link_options(vn_proxy INTERFACE "$<BUILD_INTERFACE:-Wl,--disable-new-dtags>")
target_link_libraries(vn_proxy PUBLIC vn_dialup vn_platform_shared vn_proxylist)
