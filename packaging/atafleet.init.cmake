# The fleet bridge's init script (made from service.init.in).
set(INIT_SUMMARY "the MQTT and Prometheus bridge of the gateway")
set(INIT_DEPS "$local_fs $syslog $network")
set(INIT_SHOULD "# Should-Start:      ata\n")
set(INIT_OPTS ATAFLEET_OPTS)
set(INIT_EXITS
"        1) echo \"cannot start: an unusable root or store, another atafleet on the root, or the event stream's socket or the outbox cannot be had\" ;;
")
