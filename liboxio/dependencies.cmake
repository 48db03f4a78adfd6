# Link dependencies of liboxio. OXIO_PC_REQUIRES lists the pkg-config names for liboxio.pc.
set(OXIO_PC_REQUIRES "")

# io_uring ring of the runtime
pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
target_link_libraries(oxio PRIVATE PkgConfig::LIBURING)
string(APPEND OXIO_PC_REQUIRES " liburing")

# D-Bus (the RAUC variant accessor of the device headers)
pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
target_link_libraries(oxio PUBLIC PkgConfig::SDBUSCPP)
string(APPEND OXIO_PC_REQUIRES " sdbus-c++")

# MQTT client (liboxio/mqtt): libmosquitto, MQTT version 5 through its C API.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_link_libraries(oxio PUBLIC PkgConfig::MOSQUITTO)
string(APPEND OXIO_PC_REQUIRES " libmosquitto")
# Credentials of the internal broker user: read at run time, readable by root only.
set(OX_MQTT_CREDENTIALS_INSTALL_DIR "/etc/oxio" CACHE PATH "Install directory of the MQTT credentials file")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/etc/mqtt-intern.conf
    DESTINATION ${OX_MQTT_CREDENTIALS_INSTALL_DIR}
    PERMISSIONS OWNER_READ OWNER_WRITE)
