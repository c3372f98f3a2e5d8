#!/usr/bin/env bash
# A small LAN of network namespaces for the registration tests, and kamailio as the
# registrar on it. Needs root (network namespaces).
#
#   lan.sh up NAME DIR       namespaces NAME-ua (10.77.0.10/24, default route via
#                            10.77.0.1) and NAME-pbx (10.77.0.1/24) joined by a veth
#                            pair; kamailio's configuration and user table in DIR
#   lan.sh kamailio NAME DIR runs kamailio in NAME-pbx in the foreground (exec)
#   lan.sh down NAME         ends every process left in the two namespaces and removes them
#   lan.sh sweep             removes the LANs of test processes that no longer run (a test
#                            killed before it could clean up); NAME ends in that process's id
#   lan.sh selftest          up, kamailio, one digest REGISTER from sipp, down (on any exit)
#
# Users (password = "pw" + user): 201 and 202. The stored credential is the HA1 of
# user, realm "sonivert" and password, as the user agent stores it.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lan_common.sh
. "$HERE/../lan_common.sh"
UA_ADDRESS=10.77.0.10
PBX_ADDRESS=10.77.0.1

write_config() {
    local dir=$1
    write_users "$dir" 201 202
    sed -e "s|@DIR@|$dir|g" -e "s|@MODULES@|$MODULES|g" -e "s|@PBX@|$PBX_ADDRESS|g" \
        -e "s|@REALM@|$REALM|g" "$HERE/kamailio.cfg.in" >"$dir/kamailio.cfg"
}

up() {
    local name=$1 dir=$2
    ip netns add "$name-ua"
    ip netns add "$name-pbx"
    ip link add vd-ua netns "$name-ua" type veth peer name vd-pbx netns "$name-pbx"
    ip -n "$name-ua" link set lo up
    ip -n "$name-pbx" link set lo up
    ip -n "$name-ua" addr add "$UA_ADDRESS/24" dev vd-ua
    ip -n "$name-pbx" addr add "$PBX_ADDRESS/24" dev vd-pbx
    ip -n "$name-ua" link set vd-ua up
    ip -n "$name-pbx" link set vd-pbx up
    ip -n "$name-ua" route add default via "$PBX_ADDRESS"
    write_config "$dir"
}

down() { remove_namespaces "$1-ua" "$1-pbx"; }

sweep() { sweep_lans ua down 'vdr*-ua' 'vdb*-ua' 'vdself*-ua'; }

kamailio_run() { exec_kamailio "$1-pbx" "$2"; }

selftest() {
    SELF_NAME="vdself$$"
    SELF_DIR=$(mktemp -d /tmp/vidiv-lan-XXXXXX)
    trap 'down "$SELF_NAME"; rm -rf "$SELF_DIR"' EXIT
    local name=$SELF_NAME dir=$SELF_DIR
    up "$name" "$dir"
    "$0" kamailio "$name" "$dir" >"$dir/kamailio.log" 2>&1 &
    for _ in $(seq 100); do
        ip netns exec "$name-pbx" kamcmd -s "unix:$dir/kamailio.ctl" core.version >/dev/null 2>&1 && break
        sleep 0.1
    done
    printf 'SEQUENTIAL\n201;[authentication username=201 password=pw201]\n' >"$dir/users.csv"
    cp "$HERE/sipp_register_digest.xml" "$dir/"
    if ip netns exec "$name-ua" sipp "$PBX_ADDRESS:5060" -sf "$dir/sipp_register_digest.xml" \
        -inf "$dir/users.csv" -i "$UA_ADDRESS" -p 5070 -m 1 -nostdin -timeout 10 \
        -timeout_error -trace_err -error_file "$dir/sipp.err" >"$dir/sipp.out" 2>&1; then
        ip netns exec "$name-pbx" kamcmd -s "unix:$dir/kamailio.ctl" ul.dump | grep -q "$UA_ADDRESS:5070" &&
            echo "selftest: kamailio registered the sipp contact" && return 0
        echo "selftest: contact missing from the location table" >&2
    else
        echo "selftest: sipp REGISTER failed" >&2
    fi
    cat "$dir/kamailio.log" "$dir/sipp.out" "$dir/sipp.err" 2>/dev/null >&2
    return 1
}

case "${1:-}" in
    up) up "$2" "$3" ;;
    down) down "$2" ;;
    sweep) sweep ;;
    kamailio) kamailio_run "$2" "$3" ;;
    selftest) selftest ;;
    *)
        echo "usage: $0 up NAME DIR | kamailio NAME DIR | down NAME | sweep | selftest" >&2
        exit 2
        ;;
esac
