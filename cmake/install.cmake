# What `cmake --install` puts on a host: the two services (their install() calls are in aimcal/ and
# viewpick/), the installer's page, the web server's snippets, the systemd units with their users
# and state, and an environment file and a manual page per service.  The simulated camera, the
# tests and the benchmarks stay in the build.
#
# The paths written into the files (the units' ExecStart, the snippets' includes and aliases) are
# those of the prefix given at install time, so `cmake --install BUILD --prefix P` makes a tree
# that is whole under P.  Under the prefix /usr, the configuration goes to /etc and the units to
# /lib/systemd/system, as on Debian.
include(GNUInstallDirs)

set(MULTISENSOR_PTZ_PACKAGE multisensor-ptz)
# scripts/package reads the package's name and version (the project's) from here.
file(WRITE ${CMAKE_BINARY_DIR}/package-version.txt
  "${MULTISENSOR_PTZ_PACKAGE} ${PROJECT_VERSION}\n")

# The services' manual pages, uncompressed (the package compresses them).
install(FILES ${PROJECT_SOURCE_DIR}/deploy/man/aimcal.8 ${PROJECT_SOURCE_DIR}/deploy/man/viewpick.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/aimcal/web/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/aimcal/web
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)

install(CODE "
  set(MULTISENSOR_PTZ_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(MULTISENSOR_PTZ_STAGE_DIR \"${CMAKE_BINARY_DIR}/install-configured\")
  set(MULTISENSOR_PTZ_PACKAGE \"${MULTISENSOR_PTZ_PACKAGE}\")
  set(MULTISENSOR_PTZ_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(MULTISENSOR_PTZ_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-configured.cmake\")
")
