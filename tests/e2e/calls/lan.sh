#!/usr/bin/env bash
# A LAN of network namespaces for the call tests: the user agent, the PBX (kamailio as
# registrar and record-routing proxy) and the far ends, on one Ethernet segment. Needs
# root (network namespaces).
#
#   lan.sh up NAME DIR       namespaces NAME-ua (10.77.0.10/24), NAME-pbx (10.77.0.1/24)
#                            and NAME-far (10.77.0.20/24), the last two routing by default
#                            via 10.77.0.1; a bridge vd-lan in NAME-pbx holds the PBX's
#                            address and one veth to each of the other two; kamailio's
#                            configuration and user table in DIR
#   lan.sh kamailio NAME DIR runs kamailio in NAME-pbx in the foreground (exec)
#   lan.sh down NAME         ends every process left in the three namespaces and removes them
#   lan.sh sweep             removes the LANs of test processes that no longer run (a test
#                            killed before it could clean up); NAME ends in that process's id
#
# Users (password = "pw" + user): 201 (the user agent), 202 and 205 (far ends). The
# stored credential is the HA1 of user, realm "sonivert" and password, as the user agent
# stores it. Number 209 is routed to the G.729 far end at 10.77.0.20:5070.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
UA_ADDRESS=10.77.0.10
PBX_ADDRESS=10.77.0.1
FAR_ADDRESS=10.77.0.20
G729_PORT=5070
REALM=sonivert
MODULES=${KAMAILIO_MODULES:-/usr/lib/x86_64-linux-gnu/kamailio/modules}

ha1() { printf '%s' "$1:$REALM:$2" | md5sum | cut -d' ' -f1; }

write_config() {
    local dir=$1
    mkdir -p "$dir/db"
    cat >"$dir/db/version" <<VERSIONS
id(int,auto) table_name(string) table_version(int)
0:subscriber:7
0:location:9
VERSIONS
    {
        echo "id(int,auto) username(string) domain(string,null) password(string,null) ha1(string) ha1b(string,null)"
        local id=1
        for user in 201 202 205; do
            echo "$id:$user:$REALM::$(ha1 "$user" "pw$user"):"
            id=$((id + 1))
        done
    } >"$dir/db/subscriber"
    sed -e "s|@DIR@|$dir|g" -e "s|@MODULES@|$MODULES|g" -e "s|@PBX@|$PBX_ADDRESS|g" \
        -e "s|@REALM@|$REALM|g" -e "s|@G729@|$FAR_ADDRESS:$G729_PORT|g" \
        "$HERE/kamailio.cfg.in" >"$dir/kamailio.cfg"
}

# A host namespace on the bridge: veth IFACE in NS, its peer IFACE-p enslaved to vd-lan.
attach() {
    local name=$1 ns=$2 iface=$3 address=$4
    ip netns add "$ns"
    ip link add "$iface" netns "$ns" type veth peer name "$iface-p" netns "$name-pbx"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$address/24" dev "$iface"
    ip -n "$ns" link set "$iface" up
    ip -n "$ns" route add default via "$PBX_ADDRESS"
    ip -n "$name-pbx" link set "$iface-p" master vd-lan
    ip -n "$name-pbx" link set "$iface-p" up
}

up() {
    local name=$1 dir=$2
    ip netns add "$name-pbx"
    ip -n "$name-pbx" link set lo up
    ip -n "$name-pbx" link add vd-lan type bridge
    ip -n "$name-pbx" addr add "$PBX_ADDRESS/24" dev vd-lan
    ip -n "$name-pbx" link set vd-lan up
    attach "$name" "$name-ua" vd-ua "$UA_ADDRESS"
    attach "$name" "$name-far" vd-far "$FAR_ADDRESS"
    write_config "$dir"
}

down() {
    local name=$1 ns pid
    for ns in "$name-ua" "$name-far" "$name-pbx"; do
        [ -e "/run/netns/$ns" ] || continue
        # Only processes the tests started live in these namespaces.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
        for _ in $(seq 50); do
            [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
            sleep 0.1
        done
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
}

sweep() {
    local ns name pid
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        case "$ns" in
            vdc*-pbx) ;;
            *) continue ;;
        esac
        name=${ns%-pbx}
        pid=${name##*[!0-9]}
        [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && down "$name"
    done
    return 0
}

kamailio_run() {
    local name=$1 dir=$2
    exec ip netns exec "$name-pbx" kamailio -f "$dir/kamailio.cfg" -DD -E -n 1 \
        -P "$dir/kamailio.pid" -Y "$dir"
}

case "${1:-}" in
    up) up "$2" "$3" ;;
    down) down "$2" ;;
    sweep) sweep ;;
    kamailio) kamailio_run "$2" "$3" ;;
    *)
        echo "usage: $0 up NAME DIR | kamailio NAME DIR | down NAME | sweep" >&2
        exit 2
        ;;
esac
