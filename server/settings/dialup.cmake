# Dial-up and VPN connections through NetworkManager.
add_library(vn_dialup STATIC VnNetworkManager.cpp VnConduvaConnectionManager.cpp)
vn_headers(vn_dialup PUBLIC HEADERS VnNetworkManager.h VnConduvaConnectionManager.h)
target_link_libraries(vn_dialup PUBLIC vn_log vn_idl vn_configdata PkgConfig::GIO Threads::Threads)
