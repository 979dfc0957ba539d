# atamg's files, the install component "mg" (cmake --install BUILD --component mg), and the
# package ata-mg made of them: the SIP media process depends on libre, librem and ALSA, which
# the daemon's package (and a board) does without. Included by packaging/CMakeLists.txt where
# atamg is built; its files stay out of a plain cmake --install (EXCLUDE_FROM_ALL).
set(mg_install COMPONENT mg EXCLUDE_FROM_ALL)
ata_man_page(atamg.8 ${mg_install})
set(mg_conffiles "")
ata_service(atamg mg_conffiles ${mg_install})
# The daemon's unit wants atamg and starts after it, once atamg is installed.
install(FILES atamg.dropin.conf DESTINATION lib/systemd/system/ata.service.d RENAME atamg.conf
        ${mg_install})
file(READ atamg.dropin.conf dropin)
string(REPLACE "atamg.service" "atamg@%i.service" dropin "${dropin}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/atamg@.dropin.conf "${dropin}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/atamg@.dropin.conf DESTINATION lib/systemd/system/ata@.service.d
        RENAME atamg.conf ${mg_install})
install(FILES debian/copyright DESTINATION share/doc/ata-mg RENAME copyright ${mg_install})
install(FILES ${changelog_gz} DESTINATION share/doc/ata-mg ${mg_install})
# The daemon's overrides, with their reasons, said of this package and its init script.
file(READ debian/lintian-overrides mg_overrides)
string(REGEX REPLACE "(^|\n)ata: " "\\1ata-mg: " mg_overrides "${mg_overrides}")
set(ATA_INIT_OVERRIDES "ata-mg: init.d-script-does-not-source-init-functions [etc/init.d/atamg]\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/debian-mg/lintian-overrides CONTENT "${mg_overrides}" @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian-mg/lintian-overrides
        DESTINATION share/lintian/overrides RENAME ata-mg ${mg_install})

# The package's fields and maintainer scripts (called before include(CPack)).
function(ata_mg_package)
  set(CPACK_DEBIAN_MG_PACKAGE_NAME ata-mg PARENT_SCOPE)
  set(CPACK_DEBIAN_MG_PACKAGE_SOURCE ata PARENT_SCOPE)
  # The shared libraries (libre0, librem0, libasound2) come from dpkg-shlibdeps; atamg is of
  # no use without the daemon of the same build.
  set(CPACK_DEBIAN_MG_PACKAGE_DEPENDS "ata (= ${PROJECT_VERSION})" PARENT_SCOPE)
  set(CPACK_DEBIAN_MG_DESCRIPTION
      "SIP media process of the GSM/VoIP gateway on a PC\n"
      "atamg takes the place of the board's media process: it serves the lines of the\n"
      "ata daemon and speaks SIP and RTP through Debian's libre (registration or a\n"
      "trunk, G.711, RFC 4733 keys, SIP MESSAGE for short messages), and carries the\n"
      "GSM module's voice from its PCM port or USB sound card (ALSA). With the\n"
      "module, ata and atamg make a GSM-SIP gateway; it answers a proxy's OPTIONS\n"
      "with 200 while a line can take a call, 503 while none can."
      PARENT_SCOPE)
  set(ATA_SERVICE_NAMES atamg)
  set(ATA_RC_REGISTER "        update-rc.d atamg defaults-disabled >/dev/null\n")
  set(ATA_SYSTEMD_STOP "            deb-systemd-invoke stop atamg.service >/dev/null || true\n")
  set(ATA_RC_STOP "            invoke-rc.d atamg stop || true\n")
  set(ATA_INIT_STOP "            /etc/init.d/atamg stop || true\n")
  set(ATA_RC_REMOVE "        update-rc.d atamg remove >/dev/null\n")
  set(ATA_PURGE "    rm -f /var/run/atamg.pid /var/run/atamg.start\n")
  set(control ${CMAKE_CURRENT_BINARY_DIR}/debian-mg)
  ata_control_files(${control})
  file(WRITE ${control}/conffiles "${mg_conffiles}")
  set(CPACK_DEBIAN_MG_PACKAGE_CONTROL_EXTRA
      ${control}/postinst ${control}/prerm ${control}/postrm ${control}/conffiles PARENT_SCOPE)
endfunction()
