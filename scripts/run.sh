#!/usr/bin/env bash
# Builds the client and runs it against the local stand-in service and a local STUN server
# (coturn), both on loopback only, so a new user can sign up and sign in on this one machine.
# The two services stop when the client exits. Arguments are passed to the client.
#
# Settings (environment):
#   TALLOWMERE_BUILD        build folder (default: build-run in the source tree)
#   TALLOWMERE_RUN_PORT     the stand-in service's HTTPS port (default 8443; 0 picks a free one)
#   TALLOWMERE_STUN_PORT    coturn's UDP port (default 3478)
#   TALLOWMERE_RUN_STATE    the stand-in's folder: its local CA and the saved accounts
#                           (default: ~/.local/share/tallowmere-service)
#   TALLOWMERE_CLIENT       run this client executable instead of building one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TALLOWMERE_BUILD:-$root/build-run}"
port="${TALLOWMERE_RUN_PORT:-8443}"
stun_port="${TALLOWMERE_STUN_PORT:-3478}"
state="${TALLOWMERE_RUN_STATE:-${XDG_DATA_HOME:-$HOME/.local/share}/tallowmere-service}"

# A port that another program holds would leave coturn retrying its bind for ever and stop the
# stand-in service: say which one and what to do before anything starts (or is built).
port_in_use() { # <port> <tcp|udp>...
    /usr/bin/python3 - "$@" <<'EOF_PY'
import socket, sys
port = int(sys.argv[1])
for kind in sys.argv[2:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    try:
        if kind == "tcp":
            # As the service binds: a connection of a run just ended does not hold the port.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen()
        else:
            s.bind(("127.0.0.1", port))
    except OSError:
        sys.exit(0)
    finally:
        s.close()
sys.exit(1)
EOF_PY
}
taken=0
if [ "$port" != 0 ] && port_in_use "$port" tcp; then
    echo "run.sh: port $port (the stand-in service, TCP on 127.0.0.1) is in use by another program." >&2
    echo "  Stop that program ('ss -ltnp sport = :$port' names it), or run on any free port:" >&2
    echo "  TALLOWMERE_RUN_PORT=0 bash scripts/run.sh" >&2
    taken=1
fi
if port_in_use "$stun_port" udp tcp; then
    echo "run.sh: port $stun_port (STUN, coturn on 127.0.0.1) is in use by another program." >&2
    echo "  Stop that program ('ss -lunp sport = :$stun_port' or 'ss -ltnp sport = :$stun_port' names it)," >&2
    echo "  or choose another port: TALLOWMERE_STUN_PORT=<free port> bash scripts/run.sh" >&2
    taken=1
fi
if [ "$taken" = 1 ]; then
    exit 1
fi

if [ "$(id -u)" = 0 ]; then
    bash "$root/scripts/install-deps.sh"
fi
client="${TALLOWMERE_CLIENT:-}"
if [ -z "$client" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DTALLOWMERE_BUILD_TESTS=OFF -DTALLOWMERE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target tallowmere
    client="$build/tallowmere"
fi

work=$(mktemp -d /tmp/tallowmere-run.XXXXXX)
pids=()
stop_services() {
    # Only the processes started here, by their ids.
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop_services EXIT
trap 'exit 130' INT TERM

# STUN only: no relay, no TLS, no admin interface, loopback only.
turnserver --stun-only -n -L 127.0.0.1 -p "$stun_port" --no-cli --no-tls --no-dtls \
           --log-file stdout --simple-log >"$work/coturn.log" 2>&1 &
pids+=($!)

mkdir -p "$state"
/usr/bin/python3 "$root/service/tallowmere_service.py" --host 127.0.0.1 --port "$port" \
    --state-dir "$state" --persist "$state/accounts.json" \
    --stun-host 127.0.0.1 --stun-port "$stun_port" >"$work/service.out" 2>"$work/service.err" &
pids+=($!)

# The service prints one line of JSON ({"port", "ca", ...}) once it listens.
ready=
for _ in $(seq 1 200); do
    if [ -s "$work/service.out" ]; then
        ready=$(head -n 1 "$work/service.out")
        break
    fi
    if ! kill -0 "${pids[1]}" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$ready" ]; then
    echo "run.sh: the stand-in service did not start:" >&2
    cat "$work/service.err" >&2
    exit 1
fi
service_port=$(printf '%s' "$ready" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["port"])')
service_ca=$(printf '%s' "$ready" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["ca"])')
if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "run.sh: coturn did not start (port $stun_port in use?); sessions will find no public address" >&2
fi

export TALLOWMERE_SERVICE_URL="https://127.0.0.1:$service_port"
export TALLOWMERE_SERVICE_CA="$service_ca"
# The client keeps the sign-in in the Secret Service, which it finds on the D-Bus session bus the
# way every D-Bus client does: the bus address in the environment, else the user's bus socket in
# $XDG_RUNTIME_DIR, else one started for the X display. Asking the bus the same way tells whether a
# Secret Service is there (running, or started on demand).
secret_service_reachable() {
    local names
    command -v dbus-send >/dev/null 2>&1 || return 0   # cannot tell: say nothing
    names=$( { timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
                   /org/freedesktop/DBus org.freedesktop.DBus.ListNames
               timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus \
                   /org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames; } 2>/dev/null) || true
    case "$names" in
        *'"org.freedesktop.secrets"'*|*'"org.kde.kwalletd5"'*|*'"org.kde.kwalletd"'*) return 0 ;;
    esac
    return 1
}
if ! secret_service_reachable; then
    echo "run.sh: no Secret Service on the D-Bus session: the sign-in will not be kept when the client quits" >&2
fi
echo "run.sh: service $TALLOWMERE_SERVICE_URL, STUN 127.0.0.1:$stun_port"

status=0
"$client" "$@" || status=$?
exit $status
