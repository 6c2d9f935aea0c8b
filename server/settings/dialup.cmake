# Dial-up and VPN connections through NetworkManager.
add_library(vn_dialup STATIC VnNetworkManager.cpp VnConduvaConnectionManager.cpp)
target_link_libraries(vn_dialup PUBLIC vn_log PkgConfig::GIO Threads::Threads)
