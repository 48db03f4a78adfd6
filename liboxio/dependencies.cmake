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
