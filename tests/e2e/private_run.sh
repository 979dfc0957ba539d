#!/bin/sh
# Runs a command in namespaces of its own, so that a scenario may use the group port or fill
# a file system without touching the host:
#
#   private_run.sh netns|tmpfs|netns,tmpfs -- COMMAND ARGS...
#
# netns: a network namespace with nothing but its own loopback, up.
# tmpfs: a mount namespace with a small tmpfs on /tmp, where the scenario's root is made.
# Root makes them directly; anyone else through a user namespace where the kernel allows it.
# Exit 77 (skipped) when they cannot be made here. Everything goes with the command.
set -u
what=${1:?usage: private_run.sh netns|tmpfs|netns,tmpfs -- COMMAND ARGS...}
shift
[ "${1:-}" = "--" ] && shift
flags=""
case ",$what," in *,netns,*)
    command -v ip >/dev/null 2>&1 || { echo "SKIP: no ip command"; exit 77; }
    flags="$flags --net" ;;
esac
case ",$what," in *,tmpfs,*) flags="$flags --mount --propagation private" ;; esac

inner='
case ",$0," in *,netns,*) ip link set lo up || { echo "SKIP: loopback of the namespace"; exit 77; } ;; esac
case ",$0," in *,tmpfs,*) mount -t tmpfs -o size=64m,mode=1777 ata-e2e /tmp || { echo "SKIP: no tmpfs"; exit 77; } ;; esac
exec "$@"'

for user in "" "--user --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $user $flags true 2>/dev/null; then
        # shellcheck disable=SC2086
        exec unshare $user $flags sh -c "$inner" "$what" "$@"
    fi
done
echo "SKIP: cannot make private namespaces ($what) here"
exit 77
