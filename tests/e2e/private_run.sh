#!/bin/sh
# Runs a scenario command in namespaces of its own, so that it may use the group port or fill
# a file system without touching the host:
#
#   private_run.sh netns|tmpfs|netns,tmpfs -- COMMAND ARGS...
#
# netns: a network namespace with nothing but its own loopback, up.
# tmpfs: a mount namespace with a small tmpfs over a folder of its own under /tmp, given to the
#        command as "--root FOLDER/root" (atasim run's option): the rest of /tmp, and a build
#        folder there, stay as they are.
# Root makes them directly; anyone else through a user namespace where the kernel allows it.
# Exit 77 (skipped) with the reason when they cannot be made here. Everything goes with the
# command.
set -u
what=${1:?usage: private_run.sh netns|tmpfs|netns,tmpfs -- COMMAND ARGS...}
shift
[ "${1:-}" = "--" ] && shift
flags=""
folder=""
case ",$what," in *,netns,*)
    command -v ip >/dev/null 2>&1 || { echo "SKIP: no ip command"; exit 77; }
    flags="$flags --net" ;;
esac
case ",$what," in *,tmpfs,*)
    flags="$flags --mount --propagation private"
    folder=$(mktemp -d /tmp/ata-fs-XXXXXX) || { echo "SKIP: no folder for the tmpfs"; exit 77; }
    trap 'rmdir "$folder" 2>/dev/null' EXIT
    trap 'exit 143' TERM INT
    set -- "$@" --root "$folder/root" ;;
esac

inner='
what=$1 folder=$2
shift 2
case ",$what," in *,netns,*) ip link set lo up || { echo "SKIP: loopback of the namespace"; exit 77; } ;; esac
case ",$what," in *,tmpfs,*)
    mount -t tmpfs -o size=64m,mode=1777 ata-e2e "$folder" || { echo "SKIP: no tmpfs"; exit 77; } ;;
esac
exec "$@"'

# The reason given is the first try's (the privilege), with the fallback's beside it.
why=""
first=""
for user in "" "--user --map-root-user"; do
    # shellcheck disable=SC2086
    if why=$(unshare $user $flags true 2>&1); then
        # shellcheck disable=SC2086
        unshare $user $flags sh -c "$inner" sh "$what" "$folder" "$@"
        exit $?
    fi
    [ -n "$first" ] || first=${why:-refused}
done
echo "SKIP: cannot make private namespaces ($what) here: $first (in a user namespace of its own: ${why:-refused})"
exit 77
