# What `cmake --install BUILD --prefix /usr` lays out (DESTDIR honoured),
# and the Debian packages `cpack -G DEB` makes of it: the component
# "daemon" is the package vaskel, "simulator" the package vaskel-sim.
include(GNUInstallDirs)

set(VASKEL_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vaskel)
set(VASKEL_DATA_DIR ${CMAKE_INSTALL_DATADIR}/vaskel)

install(TARGETS vaskel RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
if(VASKEL_SIMULATOR)
  install(TARGETS kivsim kivctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
endif()
file(GLOB VASKEL_ZONE_FILES CONFIGURE_DEPENDS zones/localhost.*)
install(FILES ${VASKEL_ZONE_FILES} DESTINATION ${VASKEL_DATA_DIR}/zones COMPONENT daemon)
install(PROGRAMS scripts/install-zones dist/rndc-secret DESTINATION ${VASKEL_LIBEXEC_DIR}
        COMPONENT daemon)
install(FILES dist/dhclient-exit-hook DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT daemon)
install(PROGRAMS dist/udhcpc.script DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT daemon)

# The systemd unit and the procd init script name installed paths, so they
# are written when installing, for the prefix installed to (/usr puts the
# configuration in /etc).
install(CODE "
  set(vaskel_source \"${CMAKE_CURRENT_SOURCE_DIR}/dist\")
  set(vaskel_staging \"${CMAKE_CURRENT_BINARY_DIR}/dist\")
  set(vaskel_sbin \"${CMAKE_INSTALL_SBINDIR}\")
  set(vaskel_libexec \"${VASKEL_LIBEXEC_DIR}\")
  set(vaskel_data \"${VASKEL_DATA_DIR}\")" COMPONENT daemon)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(SYSCONFDIR /etc)
  else()
    set(SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(SBINDIR "${CMAKE_INSTALL_PREFIX}/${vaskel_sbin}")
  set(LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${vaskel_libexec}")
  configure_file("${vaskel_source}/vaskel.service.in" "${vaskel_staging}/vaskel.service" @ONLY)
  configure_file("${vaskel_source}/vaskel.init.in" "${vaskel_staging}/vaskel.init" @ONLY)
  file(INSTALL "${vaskel_staging}/vaskel.service"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  file(INSTALL "${vaskel_staging}/vaskel.init"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${vaskel_data}/openwrt"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
]] COMPONENT daemon)

# Man pages, from scdoc sources at build time; without scdoc there are none.
find_program(SCDOC_PROGRAM scdoc)
if(SCDOC_PROGRAM)
  set(man_pages vaskel.8)
  if(VASKEL_SIMULATOR)
    list(APPEND man_pages kivctl.1 kivsim.1)
  endif()
  set(man_outputs "")
  foreach(page ${man_pages})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.scd)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                       COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${SCDOC_PROGRAM} ${source} ${output}
                       DEPENDS ${source} VERBATIM)
    list(APPEND man_outputs ${output})
    string(REGEX REPLACE ".*\\." "" section ${page})
    set(component simulator)
    if(page STREQUAL "vaskel.8")
      set(component daemon)
    endif()
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_outputs})
else()
  message(STATUS "scdoc not found: the man pages are not built")
endif()

# Debian packages: vaskel_VERSION_ARCH.deb and vaskel-sim_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaskel)
set(CPACK_PACKAGE_CONTACT "vaskel developers <vaskel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DNS manager daemon of the switch")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon)
if(VASKEL_SIMULATOR)
  list(APPEND CPACK_COMPONENTS_ALL simulator)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME vaskel)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "DNS manager daemon of the switch
 Turns the switch's DNS client configuration into the running name service:
 the host name, resolv.conf and a local named as a forward-only cache.")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME vaskel-sim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION "Simulated switch platform for vaskel
 kivsim plays the switch platform's side of the component bus; kivctl is
 its command line.")
# The libraries' packages come from the binaries (libevent, libsqlite3, the
# C and C++ runtimes), or are named when dpkg-shlibdeps cannot read them;
# named and killall are run by the daemon.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "bind9, psmisc")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libevent-core-2.1-7, libc6, libstdc++6, bind9, psmisc")
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_DEPENDS "libevent-core-2.1-7, libsqlite3-0, libc6, libstdc++6")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(VASKEL_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VASKEL_DEB_ARCHITECTURE})
endif()
include(CPack)
