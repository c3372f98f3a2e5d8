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
# shellcheck source=../lan_common.sh
. "$HERE/../lan_common.sh"
UA_ADDRESS=10.77.0.10
PBX_ADDRESS=10.77.0.1
FAR_ADDRESS=10.77.0.20
G729_PORT=5070

write_config() {
    local dir=$1
    write_users "$dir" 201 202 205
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

down() { remove_namespaces "$1-ua" "$1-far" "$1-pbx"; }

sweep() { sweep_lans pbx down 'vdc*-pbx'; }

kamailio_run() { exec_kamailio "$1-pbx" "$2"; }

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
