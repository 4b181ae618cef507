# Run by `cmake --install`: the files that name installed paths, written for the prefix of this
# install (CMAKE_INSTALL_PREFIX here is the one given to `cmake --install --prefix`).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(SYSCONFDIR /etc)
  set(unit_dir /lib/systemd/system)
else()
  set(SYSCONFDIR "${prefix}/etc")
  set(unit_dir "${prefix}/lib/systemd/system")
endif()
set(BINDIR "${prefix}/${MULTISENSOR_PTZ_BINDIR}")
set(DATADIR "${prefix}/${MULTISENSOR_PTZ_DATADIR}")
set(WEB_DIR "${DATADIR}/aimcal/web")
set(SHARE_SNIPPETS_DIR "${DATADIR}/${MULTISENSOR_PTZ_PACKAGE}/nginx")
set(ETC_SNIPPETS_DIR "${SYSCONFDIR}/nginx/snippets")
set(OPERATORS_HTPASSWD "${SYSCONFDIR}/nginx/camera-operators.htpasswd")
set(ACCOUNTS_HTPASSWD "${SYSCONFDIR}/nginx/camera-accounts.htpasswd")
set(AIMCAL_SOCKET /run/aimcal/aimcal.sock)
set(VIEWPICK_SOCKET /run/viewpick/viewpick.sock)

set(deploy "${MULTISENSOR_PTZ_SOURCE_DIR}/deploy")
set(stage "${MULTISENSOR_PTZ_STAGE_DIR}")
file(REMOVE_RECURSE "${stage}")

# configured(TEMPLATE STAGED_NAME DESTINATION): TEMPLATE with the paths above, installed 0644.
function(configured template name destination)
  configure_file("${deploy}/${template}" "${stage}/${template}" @ONLY)
  file(INSTALL "${stage}/${template}" DESTINATION "${destination}" RENAME "${name}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

foreach(snippet aimcal aimcal-page viewpick viewpick-upstream camera-locations)
  configured(nginx/snippets/${snippet}.conf.in ${snippet}.conf "${SHARE_SNIPPETS_DIR}")
endforeach()
file(INSTALL "${deploy}/nginx/fastcgi-params.conf" DESTINATION "${SHARE_SNIPPETS_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(login camera-operators-login camera-accounts-login)
  configured(nginx/snippets/${login}.conf.in ${login}.conf "${ETC_SNIPPETS_DIR}")
endforeach()

configured(systemd/aimcal.service.in aimcal.service "${unit_dir}")
configured(systemd/viewpick.service.in viewpick.service "${unit_dir}")
configured(systemd/aimcal.default.in aimcal "${SYSCONFDIR}/default")
configured(systemd/viewpick.default.in viewpick "${SYSCONFDIR}/default")
configured(systemd/multisensor-ptz.sysusers.in ${MULTISENSOR_PTZ_PACKAGE}.conf
  "${prefix}/lib/sysusers.d")
configured(systemd/multisensor-ptz.tmpfiles.in ${MULTISENSOR_PTZ_PACKAGE}.conf
  "${prefix}/lib/tmpfiles.d")
file(INSTALL "${deploy}/systemd/viewpick.conf" DESTINATION "${DATADIR}/viewpick"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
