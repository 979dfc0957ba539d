#!/usr/bin/env bash
# Group mode end to end: a group server and two group clients, each a real ata daemon with its
# own simulated board, each in a network namespace of its own. The namespaces are joined by a
# bridge that lives in a fourth namespace, so that the broadcasts never touch a host interface.
#
#   group_e2e.sh ATA ATASIM
#
# Exit 0 pass, 1 fail, 77 skip with the reason (not root, or the kernel or the container does
# not give what the test uses: creating a network namespace, entering it with nsenter, a bridge
# and veth pairs in it). Everything made here is removed on every way out, the bind mount that
# "ip netns add" puts on /run/netns included when no namespace is left in it.
set -u

ATA=${1:?usage: group_e2e.sh ATA ATASIM}
ATASIM=${2:?usage: group_e2e.sh ATA ATASIM}
SKIP=77
DEADLINE=$((SECONDS + 270))  # under the ctest time-out, so that the cleanup always runs

skip() { echo "SKIP: $*"; exit $SKIP; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null 2>&1 || skip "no ip command"
command -v nsenter >/dev/null 2>&1 || skip "no nsenter command"

# "ip netns add" makes /run/netns a mount point (and the folder) when it is none; undo that when
# we were the ones and no namespace is left in it.
is_mount() { awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; }
NETNS_DIR=/run/netns
NETNS_DIR_WAS=$([ -d "$NETNS_DIR" ] && echo dir || echo none)
NETNS_MOUNT_WAS=$(is_mount "$NETNS_DIR" && echo mount || echo none)
release_netns_dir() {
    [ "$NETNS_MOUNT_WAS" = none ] || return 0
    [ -z "$(ls -A "$NETNS_DIR" 2>/dev/null)" ] || return 0
    is_mount "$NETNS_DIR" && umount "$NETNS_DIR" 2>/dev/null
    [ "$NETNS_DIR_WAS" = none ] && rmdir "$NETNS_DIR" 2>/dev/null
    return 0
}

TAG="ag$$"
NS_SW="${TAG}sw"
NODES=(s c1 c2)
declare -A ADDR=([s]=10.250.0.1 [c1]=10.250.0.2 [c2]=10.250.0.3)
declare -A NUM=([c1]=1111 [c2]=2222)
declare -A SIM_PID=() ATA_PID=()
WORK=""

cleanup() {
    local n
    for n in "${!ATA_PID[@]}"; do kill -CONT "${ATA_PID[$n]}" 2>/dev/null; kill "${ATA_PID[$n]}" 2>/dev/null; done
    for n in "${!SIM_PID[@]}"; do kill "${SIM_PID[$n]}" 2>/dev/null; done
    for n in "${ATA_PID[@]}" "${SIM_PID[@]}"; do
        for _ in $(seq 20); do kill -0 "$n" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$n" 2>/dev/null
    done
    wait 2>/dev/null
    for n in "${NODES[@]}"; do ip netns del "${TAG}$n" 2>/dev/null; done
    ip netns del "$NS_SW" 2>/dev/null
    release_netns_dir
    if [ -n "$WORK" ] && [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*"
    local n
    for n in "${NODES[@]}"; do
        [ -f "$WORK/$n.ata.log" ] || continue
        echo "--- last log lines of $n"
        tail -n 25 "$WORK/$n.ata.log"
    done
    echo "--- server modem"
    grep -a 'modem' "$WORK/s.sim.log" 2>/dev/null | tail -n 25
    exit 1
}

# wait_for FILE FIXED-TEXT SECONDS [FROM-LINE]: the text appears in FILE (after line FROM).
wait_for() {
    local file=$1 text=$2 secs=$3 from=${4:-0} i
    for ((i = 0; i < secs * 10 && SECONDS < DEADLINE; i++)); do
        tail -n +"$((from + 1))" "$file" 2>/dev/null | grep -aqF -- "$text" && return 0
        sleep 0.1
    done
    return 1
}
wait_setting() {
    local n=$1 key=$2 value=$3 secs=$4 i
    for ((i = 0; i < secs * 10; i++)); do
        [ "$("$ATASIM" ctl --root "$WORK/$n" get "$key" 2>/dev/null)" = "$key=$value" ] && return 0
        sleep 0.1
    done
    return 1
}
lines_of() { wc -l <"$1" 2>/dev/null || echo 0; }
# Line number in FILE of the first line after FROM holding TEXT, or nothing.
line_of() { awk -v from="$3" -v t="$2" 'NR > from && index($0, t) { print NR; exit }' "$1"; }

# A run killed without its cleanup (a ctest time-out) leaves its namespaces behind: take away
# those of runs that are gone.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^ag[0-9]+(sw|s|c1|c2)$'); do
    pid=$(echo "$ns" | sed -E 's/^ag([0-9]+).*/\1/')
    kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null
done
# Probe exactly what the test uses, on the switch's namespace; a refusal is a skip with the
# kernel's or the container's own words (the cleanup takes away what was made).
why=$(ip netns add "$NS_SW" 2>&1) || skip "cannot create a network namespace: $why"
why=$(nsenter --net="$NETNS_DIR/$NS_SW" true 2>&1) || skip "cannot enter a network namespace: $why"
why=$(ip -n "$NS_SW" link add br0 type bridge 2>&1) || skip "no bridge in a network namespace: $why"
why=$(ip -n "$NS_SW" link add ptest type veth peer name ptest2 2>&1) || skip "no veth pairs: $why"
ip -n "$NS_SW" link del ptest
WORK=$(mktemp -d /tmp/agXXXXXX) || fail "no work folder"

# The switch: a bridge with one veth port per node, made inside the namespaces only.
ip -n "$NS_SW" link set br0 up || fail "bridge up"
for n in "${NODES[@]}"; do
    ns="${TAG}$n"
    ip netns add "$ns" || fail "netns $ns"
    ip -n "$NS_SW" link add "p$n" type veth peer name eth0 netns "$ns" || fail "veth $n"
    ip -n "$NS_SW" link set "p$n" master br0 up || fail "port $n"
    ip -n "$ns" addr add "${ADDR[$n]}/24" brd + dev eth0 || fail "address $n"
    ip -n "$ns" link set eth0 up || fail "eth0 up $n"
    ip -n "$ns" link set lo up || fail "lo up $n"
done

ctl() { local n=$1; shift; "$ATASIM" ctl --root "$WORK/$n" "$@" >/dev/null; }
# Programs run in a node's network namespace through nsenter, which enters only the network
# ("ip netns exec" would also make a mount namespace and remount /sys, which a chroot or a
# container refuses) and execs the program, so that $! is the program itself.

# start NODE KEY=VALUE...: board simulator, settings, then the daemon, all inside the node's
# namespace.
start() {
    local n=$1 ns="${TAG}$1" kv
    shift
    nsenter --net="$NETNS_DIR/$ns" "$ATASIM" --root "$WORK/$n" --lines 1 >"$WORK/$n.sim.log" 2>&1 &
    SIM_PID[$n]=$!
    "$ATASIM" wait --root "$WORK/$n" --timeout 10s 2>/dev/null || fail "atasim of $n did not come up"
    ctl "$n" set TELPORT 1 || fail "store of $n"
    for kv in "$@"; do ctl "$n" set "${kv%%=*}" "${kv#*=}" || fail "set $kv on $n"; done
    nsenter --net="$NETNS_DIR/$ns" "$ATA" --root "$WORK/$n" 2>"$WORK/$n.ata.log" &
    ATA_PID[$n]=$!
}

SLOG="$WORK/s.ata.log"
MODEM="$WORK/s.sim.log"
cf() { printf 'AT+CCFC=0,%s,"%s"' "$1" "$2"; }

start s GROUP_MODE=SVR
wait_for "$SLOG" "group server created!" 10 || fail "no group server"
# Forwarding counts as registered only while the server's module is on its network.
wait_for "$MODEM" "+CREG: 0,1" 30 || fail "server module never registered"
# The module's message set-up erases every forwarding once; let it pass before the group forms.
wait_for "$MODEM" "AT+CCFC=0,4" 60 || fail "server module set-up not done"

# Client 1 finds the server by broadcast and becomes the forwarding target.
start c1 GROUP_MODE=CLI GSM_NUMBER=1111
wait_for "$SLOG" 'msg line: "Discovery Discovery ui/1.0"' 20 || fail "no Discovery reached the server"
wait_for "$SLOG" "num=1111 state=0" 20 || fail "server never heard client 1"
wait_for "$WORK/c1.ata.log" 'msg line: "Discovery Discovery ui/1.0"' 20 || fail "client 1 got no Ack"
wait_for "$MODEM" "$(cf 3 1111)" 40 || fail "forwarding to 1111 not queued"

# Client 2 joins; 1111 stays the target while it is idle.
start c2 GROUP_MODE=CLI GSM_NUMBER=2222
wait_for "$SLOG" "num=2222 state=0" 20 || fail "server never heard client 2"
mark=$(lines_of "$MODEM")

# A call on client 1 takes its line off hook: the forwarding moves to 2222.
wait_for "$WORK/c1.sim.log" "AT+CGMM" 20 || fail "client 1 module not up"
ctl c1 mg 0 SVRD || fail "VoIP login of client 1"
wait_setting c1 STATUS_LINE0 LOGIN 10 || fail "client 1 line not logged in"
ctl c1 ring 5550001 times 2 || fail "ring on client 1"
wait_for "$SLOG" "num=1111 state=1" 20 || fail "hook change of client 1 not reported"
# Only the latest wanted forwarding goes out: the registration for 2222 replaces the erasure
# for 1111 queued with it.
wait_for "$MODEM" "$(cf 3 2222)" 40 "$mark" || fail "forwarding not moved to 2222"
ctl c1 hangup
wait_for "$SLOG" "num=1111 state=0" 30 "$(grep -anF 'num=1111 state=1' "$SLOG" | tail -n 1 | cut -d: -f1)" ||
    fail "client 1 never reported idle again"

# Client 2 falls silent: 65 s later its forwarding is erased and 1111 takes over again.
mark=$(lines_of "$MODEM")
kill -STOP "${ATA_PID[c2]}"
wait_for "$MODEM" "$(cf 3 1111)" 100 "$mark" || fail "silent client 2 never expired: forwarding not back on 1111"

echo "PASS group_e2e"
exit 0
