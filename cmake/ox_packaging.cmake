# Debian packages of the install components (cpack -G DEB in the build directory), one
# package per component:
#   liboxio0, liboxcan0        the shared libraries (liboxio0 with the JSON schema files)
#   liboxio-dev, liboxcan-dev  headers, link names and pkg-config files
#   busgated, cfghubd, fwswapd the daemons with their units and manual pages
#   oxgateway-config           the local broker's configuration, the logins tool and unit,
#                              the MQTT API reference
# Dependencies on Debian's libraries come from dpkg-shlibdeps; those between the packages
# are named here.
set(CPACK_PACKAGE_NAME "oxgateway")
set(CPACK_PACKAGE_VENDOR "oxgateway")
set(CPACK_PACKAGE_CONTACT "Gateway userland maintainers <maintainers@oxgateway.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The broker configuration, units and schemas have absolute destinations: stage everything
# below the package directory, never in the building machine's own /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL liboxio liboxio-dev liboxcan liboxcan-dev busgated cfghubd fwswapd gateway-config)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library packages declare what they provide (shlibs), for packages built against them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Our own libraries are looked up in the build tree; the packages that carry them are named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/liboxio;${PROJECT_BINARY_DIR}/liboxcan")

set(_ox_version "${PROJECT_VERSION}")
set(_ox_lib_major "${PROJECT_VERSION_MAJOR}")

set(CPACK_DEBIAN_LIBOXIO_PACKAGE_NAME "liboxio${_ox_lib_major}")
set(CPACK_DEBIAN_LIBOXIO_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_LIBOXIO_DESCRIPTION "Gateway runtime library\nEvent loop, timers, MQTT client, JSON topic formats, device and firmware\nfiles; with the JSON schema files of the topics.")

set(CPACK_DEBIAN_LIBOXIO-DEV_PACKAGE_NAME "liboxio-dev")
set(CPACK_DEBIAN_LIBOXIO-DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_LIBOXIO-DEV_PACKAGE_DEPENDS
    "liboxio${_ox_lib_major} (= ${_ox_version}), libmosquitto-dev, libsdbus-c++-dev, nlohmann-json3-dev, liburing-dev")
set(CPACK_DEBIAN_LIBOXIO-DEV_DESCRIPTION "Gateway runtime library: development files\nHeaders, link name and pkg-config file (liboxio.pc).")

set(CPACK_DEBIAN_LIBOXCAN_PACKAGE_NAME "liboxcan${_ox_lib_major}")
set(CPACK_DEBIAN_LIBOXCAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_LIBOXCAN_PACKAGE_DEPENDS "liboxio${_ox_lib_major} (= ${_ox_version})")
set(CPACK_DEBIAN_LIBOXCAN_DESCRIPTION "Gateway CAN library\nCAN protocol stack and the CAN service that maps the bus onto MQTT.")

set(CPACK_DEBIAN_LIBOXCAN-DEV_PACKAGE_NAME "liboxcan-dev")
set(CPACK_DEBIAN_LIBOXCAN-DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_LIBOXCAN-DEV_PACKAGE_DEPENDS "liboxcan${_ox_lib_major} (= ${_ox_version}), liboxio-dev (= ${_ox_version})")
set(CPACK_DEBIAN_LIBOXCAN-DEV_DESCRIPTION "Gateway CAN library: development files\nHeaders, link name and pkg-config file (liboxcan.pc).")

set(CPACK_DEBIAN_BUSGATED_PACKAGE_NAME "busgated")
set(CPACK_DEBIAN_BUSGATED_PACKAGE_DEPENDS
    "liboxcan${_ox_lib_major} (= ${_ox_version}), liboxio${_ox_lib_major} (= ${_ox_version}), oxgateway-config (= ${_ox_version}), iproute2, zip, coreutils")
set(CPACK_DEBIAN_BUSGATED_DESCRIPTION "Gateway CAN daemon\nRuns the CAN service: the controllers' CAN bus on MQTT.")

set(CPACK_DEBIAN_CFGHUBD_PACKAGE_NAME "cfghubd")
set(CPACK_DEBIAN_CFGHUBD_PACKAGE_DEPENDS
    "liboxio${_ox_lib_major} (= ${_ox_version}), oxgateway-config (= ${_ox_version})")
set(CPACK_DEBIAN_CFGHUBD_DESCRIPTION "Gateway function-data daemon\nLoads and saves .dat files; configuration slots, factory settings, live configuration.")

set(CPACK_DEBIAN_FWSWAPD_PACKAGE_NAME "fwswapd")
set(CPACK_DEBIAN_FWSWAPD_PACKAGE_DEPENDS
    "liboxio${_ox_lib_major} (= ${_ox_version}), oxgateway-config (= ${_ox_version}), rauc")
set(CPACK_DEBIAN_FWSWAPD_DESCRIPTION "Gateway update daemon\nInstalls update bundles through RAUC, checks a new image, reboots on request.")

set(CPACK_DEBIAN_GATEWAY-CONFIG_PACKAGE_NAME "oxgateway-config")
set(CPACK_DEBIAN_GATEWAY-CONFIG_PACKAGE_ARCHITECTURE "all")
set(CPACK_DEBIAN_GATEWAY-CONFIG_PACKAGE_DEPENDS "mosquitto (>= 2.0), coreutils")
set(CPACK_DEBIAN_GATEWAY-CONFIG_DESCRIPTION "Gateway local broker configuration\nListener on the loopback address, one login per daemon made on the device,\naccess rules per user; the MQTT API reference.")
set(CPACK_DEBIAN_GATEWAY-CONFIG_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/oxgateway-config/postinst;${PROJECT_SOURCE_DIR}/packaging/oxgateway-config/postrm;${PROJECT_SOURCE_DIR}/packaging/oxgateway-config/conffiles")
set(CPACK_DEBIAN_GATEWAY-CONFIG_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each daemon's package enables and starts its unit, and stops it before removal.
foreach(OX_DAEMON busgated cfghubd fwswapd)
    string(TOUPPER ${OX_DAEMON} _ox_component)
    foreach(script postinst prerm)
        configure_file(${PROJECT_SOURCE_DIR}/packaging/daemon.${script}.in
            ${PROJECT_BINARY_DIR}/packaging/${OX_DAEMON}/${script} @ONLY
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
    set(CPACK_DEBIAN_${_ox_component}_PACKAGE_CONTROL_EXTRA
        "${PROJECT_BINARY_DIR}/packaging/${OX_DAEMON}/postinst;${PROJECT_BINARY_DIR}/packaging/${OX_DAEMON}/prerm")
    set(CPACK_DEBIAN_${_ox_component}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endforeach()

include(CPack)
