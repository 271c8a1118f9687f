# What `cmake --install BUILD --prefix /usr` lays out (DESTDIR honoured):
# the component "daemon" is the Debian package vaskel, "simulator" the
# package vaskel-sim (debian/, built by scripts/package).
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
install(FILES dist/dhclient-exit-hook dist/odhcp6c.user DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT daemon)
install(PROGRAMS dist/udhcpc.script DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT daemon)
install(FILES dist/vaskel.config DESTINATION ${VASKEL_DATA_DIR}/openwrt COMPONENT daemon)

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
  # The unit's options, a configuration file the administrator edits.
  file(INSTALL "${vaskel_source}/vaskel.default" DESTINATION "${SYSCONFDIR}/default"
       RENAME vaskel)
  # What the named it starts needs beyond BIND's AppArmor profile.
  file(INSTALL "${vaskel_source}/apparmor-named" DESTINATION "${SYSCONFDIR}/apparmor.d/abstractions"
       RENAME vaskel-named)
  file(INSTALL "${vaskel_staging}/vaskel.init"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/${vaskel_data}/openwrt"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
]] COMPONENT daemon)

if(VASKEL_SIMULATOR)
  install(CODE "
    set(vaskel_source \"${CMAKE_CURRENT_SOURCE_DIR}/dist\")
    set(vaskel_staging \"${CMAKE_CURRENT_BINARY_DIR}/dist\")
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")" COMPONENT simulator)
  install(CODE [[
    configure_file("${vaskel_source}/kivsim.service.in" "${vaskel_staging}/kivsim.service" @ONLY)
    file(INSTALL "${vaskel_staging}/kivsim.service"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  ]] COMPONENT simulator)
endif()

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
