# The daemon's init script (made from service.init.in).
set(INIT_SUMMARY "the telephony daemon of the GSM/VoIP gateway")
set(INIT_DEPS "$local_fs $syslog")
set(INIT_SHOULD "")
set(INIT_OPTS ATA_OPTS)
set(INIT_EXITS
"        1) echo \"cannot start: an unusable root, a store that cannot be opened or created, or another daemon holding the root's lock\" ;;
")
