# The SIP media process's init script (made from service.init.in): it starts before the
# daemon, which opens the DSP nodes atamg serves once, at its own start.
set(INIT_SUMMARY "the SIP media process of the GSM/VoIP gateway")
set(INIT_DEPS "$local_fs $syslog $network")
set(INIT_SHOULD "# X-Start-Before:    ata\n# X-Stop-After:      ata\n")
set(INIT_OPTS ATAMG_OPTS)
set(INIT_EXITS
"        1) echo \"cannot start: an unusable root or store, another atamg on the root, or the SIP port cannot be had\" ;;
")
