# ox_shared_library(<target>): a shared library of every .cpp below the calling directory,
# included as "<repository-relative path>". Link dependencies are added by the caller.
function(ox_shared_library target)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${target} SHARED ${sources})
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()

# ox_shared_library_install(<target> <header-dir>): installs the library (install component
# <header-dir>), and for building against it (component <header-dir>-dev) the unversioned
# link name, its headers below include/<header-dir>/ with their relative paths and
# <header-dir>.pc configured from <header-dir>.pc.in (now, so every variable the .pc.in
# names must be set by then).
macro(ox_shared_library_install target headerDir)
    install(TARGETS ${target} EXPORT ${target}Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${headerDir} NAMELINK_COMPONENT ${headerDir}-dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${headerDir}-dev)
    file(GLOB_RECURSE _ox_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(_ox_header ${_ox_headers})
        get_filename_component(_ox_dir ${_ox_header} DIRECTORY)
        install(FILES ${_ox_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${headerDir}/${_ox_dir}
            COMPONENT ${headerDir}-dev)
    endforeach()
    configure_file(${headerDir}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${headerDir}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${headerDir}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT ${headerDir}-dev)
endmacro()
