# Installation (`cmake --install`, prefix configurable) and the Debian package
# (CPack, scripts/package.sh).
#
# Programs go side by side into bin/: the service looks for the child
# programs it starts (plink, comtap) in its own directory first. Each list
# names targets; a target is installed once it exists, so shipping a new
# program, library or plug-in is one line in the list it belongs to. The
# rules are made after the whole tree has been read (deferred), so the order
# of add_subdirectory calls does not matter.

set(QUAY_INSTALL_PROGRAMS
    twquaysrvc  # the bridge service
    plink       # telnet / raw TCP relay, a child of the service
    comtap      # serial bridge, a child of the service
    adaptlist   # lists the capture adapters
    quayctl     # installs and controls the service
    quayboot    # starts and stops the services at boot and shutdown
    quayreg     # the registry command
    quaymon     # shows the debug output
    quaystat    # shows the terminals, counters and state of the running service
    quayterm    # a virtual radio module and terminal
    quayswarm   # many virtual modules and terminals: a gateway load test
    quaycpl     # the configuration applet's host
)
set(QUAY_INSTALL_LIBRARIES
    platform    # the platform layer (libquayplatform.so), one copy per process
    radiolan    # the protocol library
    pcapbridge  # the Java packet bridge
)
set(QUAY_INSTALL_PLUGINS
    TwQuayCfgCPL  # the configuration applet
)

set(QUAY_INSTALL_DATADIR "${CMAKE_INSTALL_DATADIR}/twquay" CACHE STRING
    "Where the first-run configuration goes (below the prefix)")
set(QUAY_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/twquay" CACHE STRING
    "Where the notes for administrators go (below the prefix)")
# Help texts name the installed notes and the first-run configuration.
target_compile_definitions(platform PRIVATE
    QUAY_DOC_DIR="${CMAKE_INSTALL_PREFIX}/${QUAY_INSTALL_DOCDIR}"
    QUAY_DATA_DIR="${CMAKE_INSTALL_PREFIX}/${QUAY_INSTALL_DATADIR}")
set(QUAY_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/twquay" CACHE STRING
    "Where the applet plug-in goes (below the prefix)")
set(QUAY_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes (below the prefix)")

function(quay_install_rules)
    foreach(target IN LISTS QUAY_INSTALL_PROGRAMS)
        if(TARGET ${target})
            install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        endif()
    endforeach()
    foreach(target IN LISTS QUAY_INSTALL_LIBRARIES)
        if(TARGET ${target})
            install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
        endif()
    endforeach()
    foreach(target IN LISTS QUAY_INSTALL_PLUGINS)
        if(TARGET ${target})
            install(TARGETS ${target} LIBRARY DESTINATION ${QUAY_INSTALL_PLUGINDIR})
        endif()
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quay_install_rules)

install(FILES ${PROJECT_SOURCE_DIR}/include/radiolan.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config/defaults.reg DESTINATION ${QUAY_INSTALL_DATADIR})
file(GLOB QUAY_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QUAY_DOCS} DESTINATION ${QUAY_INSTALL_DOCDIR})
include(${CMAKE_CURRENT_LIST_DIR}/man.cmake)

# The store, and the account the Debian package makes for the children with
# its working folder (ChildAccount and the global AppDirectory of the
# package's first run).
set(QUAY_STORE_DIR /var/lib/twquay)
set(QUAY_CHILD_ACCOUNT twquay)
set(QUAY_CHILD_DIR /var/lib/twquay-work)

# The unit names quayboot by its installed path, which is known only at
# install time (`cmake --install --prefix` may move it).
install(CODE "
    set(QUAY_STORE_DIR \"${QUAY_STORE_DIR}\")
    set(QUAY_CHILD_DIR \"${QUAY_CHILD_DIR}\")
    set(QUAY_BOOT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quayboot\")
    set(QUAY_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUAY_INSTALL_DOCDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/twquay.service.in\"
                   \"${PROJECT_BINARY_DIR}/packaging/twquay.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/packaging/twquay.service DESTINATION ${QUAY_SYSTEMD_UNITDIR})

# The same unit naming the quayboot of this build tree, for checking it with
# systemd-analyze without installing.
set(QUAY_DOC_DIR "${PROJECT_SOURCE_DIR}/docs")
set(QUAY_BOOT_PROGRAM "$<TARGET_FILE:quayboot>")
configure_file(${PROJECT_SOURCE_DIR}/packaging/twquay.service.in
               ${PROJECT_BINARY_DIR}/packaging/twquay-buildtree.service.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/twquay-buildtree.service
     INPUT ${PROJECT_BINARY_DIR}/packaging/twquay-buildtree.service.in)

# ---- The Debian package ----

# A package installs below /usr whatever prefix the build tree has.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(QUAY_BIN_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
set(QUAY_DEFAULTS "${CPACK_PACKAGING_INSTALL_PREFIX}/${QUAY_INSTALL_DATADIR}/defaults.reg")
foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in
                   ${PROJECT_BINARY_DIR}/packaging/debian/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME twquay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QUAY gateway team <quay@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway between radio terminals on Ethernet and console programs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The QUAY gateway answers the radio modules' PPPoE discovery on a plain\n\
Ethernet segment, runs the link layer to every handheld terminal behind them\n\
and bridges each terminal to a console program on this PC (a telnet or raw\n\
TCP relay, a serial port bridge, or any program). It runs as the service\n\
twquaysrvc, installed and controlled with quayctl; quayreg edits its\n\
configuration.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${PROJECT_BINARY_DIR}/packaging/debian/prerm
    ${PROJECT_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
