# The access object as a library of its own, so that it can be tested without the bus.
# It calls CVnConduvaModule::Instance() (server/host/VnConduvaModule.h), which the linking target provides.
add_library(vn_accessobject STATIC ${CMAKE_CURRENT_LIST_DIR}/VnConduvaObject.cpp)
target_link_libraries(vn_accessobject PUBLIC vn_settings vn_log ${CMAKE_DL_LIBS})
