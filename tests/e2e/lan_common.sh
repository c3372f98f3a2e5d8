# Shared by the LAN scripts of the end-to-end tests (sourced, not run): the PBX's user
# table, removal of a LAN's namespaces, the sweep of LANs left by killed tests, and
# kamailio in the PBX namespace. Needs root (network namespaces).

REALM=sonivert
MODULES=${KAMAILIO_MODULES:-/usr/lib/x86_64-linux-gnu/kamailio/modules}

ha1() { printf '%s' "$1:$REALM:$2" | md5sum | cut -d' ' -f1; }

# kamailio's db_text tables in DIR/db for USERS...; password = "pw" + user. The table
# holds only the HA1 of user, realm and password, as the user agent stores its password.
write_users() {
    local dir=$1 id=1 user
    shift
    mkdir -p "$dir/db"
    cat >"$dir/db/version" <<VERSIONS
id(int,auto) table_name(string) table_version(int)
0:subscriber:7
0:location:9
VERSIONS
    {
        echo "id(int,auto) username(string) domain(string,null) password(string,null) ha1(string) ha1b(string,null)"
        for user in "$@"; do
            echo "$id:$user:$REALM::$(ha1 "$user" "pw$user"):"
            id=$((id + 1))
        done
    } >"$dir/db/subscriber"
}

# Ends every process left in the namespaces NS... and deletes them.
remove_namespaces() {
    local ns pid
    for ns in "$@"; do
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

# Calls DOWN NAME for each LAN whose namespace NAME-SUFFIX matches one of the shell
# PATTERNs and whose test process (the number NAME ends in) no longer runs.
sweep_lans() {
    local suffix=$1 down=$2 ns name pid pattern
    shift 2
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        for pattern in "$@"; do
            # shellcheck disable=SC2053
            [[ $ns == $pattern ]] || continue
            name=${ns%-"$suffix"}
            pid=${name##*[!0-9]}
            [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && "$down" "$name"
            break
        done
    done
    return 0
}

# Runs kamailio with DIR/kamailio.cfg in namespace NS in the foreground (exec).
exec_kamailio() {
    local ns=$1 dir=$2
    exec ip netns exec "$ns" kamailio -f "$dir/kamailio.cfg" -DD -E -n 1 \
        -P "$dir/kamailio.pid" -Y "$dir"
}
