# Run by `cmake --install` (an install(SCRIPT) of tools/pendra): writes the
# systemd user unit with the folders of this install, so that its ExecStart
# names the pendra that `--prefix` (or CMAKE_INSTALL_PREFIX) put in place.
# DESTDIR stages it like every other file; the unit names the final path.
# The install rule before it sets PENDRA_UNIT_TEMPLATE, PENDRA_UNIT_WORK and
# PENDRA_UNIT_BINDIR / PENDRA_UNIT_DATADIR (as configured, maybe relative).
foreach(kind BINDIR DATADIR)
  set(folder "${PENDRA_UNIT_${kind}}")
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  get_filename_component(PENDRA_UNIT_FULL_${kind} "${folder}" ABSOLUTE)
endforeach()
set(PENDRA_BINARY_PATH "${PENDRA_UNIT_FULL_BINDIR}/pendra")
set(PENDRA_SERVICE_PATH "${PENDRA_UNIT_FULL_DATADIR}/pendra/pendra.service")
configure_file("${PENDRA_UNIT_TEMPLATE}" "${PENDRA_UNIT_WORK}/pendra.service" @ONLY)
file(INSTALL DESTINATION "${PENDRA_UNIT_FULL_DATADIR}/pendra" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${PENDRA_UNIT_WORK}/pendra.service")
