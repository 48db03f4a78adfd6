# Link dependencies of liboxio. For liboxio.pc: OXIO_PC_REQUIRES lists the pkg-config names
# whose headers liboxio's own headers include, OXIO_PC_REQUIRES_PRIVATE those only linked.
set(OXIO_PC_REQUIRES "nlohmann_json")
set(OXIO_PC_REQUIRES_PRIVATE "")

# io_uring ring of the runtime
pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
target_link_libraries(oxio PRIVATE PkgConfig::LIBURING)
string(APPEND OXIO_PC_REQUIRES_PRIVATE " liburing")

# D-Bus (the RAUC variant accessor of the device headers)
pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
target_link_libraries(oxio PUBLIC PkgConfig::SDBUSCPP)
string(APPEND OXIO_PC_REQUIRES " sdbus-c++")

# MQTT client (liboxio/mqtt): libmosquitto, MQTT version 5 through its C API.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_link_libraries(oxio PUBLIC PkgConfig::MOSQUITTO)
string(APPEND OXIO_PC_REQUIRES " libmosquitto")
# The internal user's credentials file is installed with the broker configuration (etc/).

# The U-Boot environment (liboxio/device/boot_env) and the service manager's notifications
# and watchdog (liboxio/daemon); their headers stay out of liboxio's.
pkg_check_modules(UBOOTENV REQUIRED IMPORTED_TARGET libubootenv)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(oxio PRIVATE PkgConfig::UBOOTENV PkgConfig::LIBSYSTEMD)
string(APPEND OXIO_PC_REQUIRES_PRIVATE " libubootenv libsystemd")
