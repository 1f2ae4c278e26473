#!/usr/bin/env bash
# The demo: from nothing, builds mw and the local Marrowick service, starts the service with a
# few demo devices (their "device side" is this machine), and uses mw against it: the device
# table, a tunnel through `mw proxy`, a forwarded port fetched with curl, and `mw ssh` to a
# throwaway sshd. Everything it starts runs on 127.0.0.1 and is stopped when it ends.
. "$(dirname "$0")/lib.sh"

# MW_BIN and MW_LOCAL_SERVICE name binaries built elsewhere; otherwise build them here.
if [ -x "${MW_BIN:-}" ] && [ -x "${MW_LOCAL_SERVICE:-}" ]; then
  MW=$MW_BIN SERVICE=$MW_LOCAL_SERVICE
else
  scripts/deps.sh
  echo "building (the first time takes a few minutes)..."
  scripts/build.sh release >/dev/null
  MW=$PWD/build/release/cli/cmd/mw/mw
  SERVICE=$PWD/build/release/tools/local-service/marrowick-local
fi

work=$(mktemp -d /tmp/mw-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits until something listens on 127.0.0.1:$1 (giving up early if process $2 ends).
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
    sleep 0.1
  done
  echo "demo: nothing listens on 127.0.0.1:$1" >&2
  return 1
}
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

step "A web server on this machine: the devices' \"device side\""
mkdir -p "$work/www"
echo "hello from the device side, served on $(hostname)" >"$work/www/hello.txt"
web_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$web_port" \
  >"$work/http.log" 2>&1 &
pids+=($!)
wait_port "$web_port"
echo "http.server on 127.0.0.1:$web_port"

step "The local Marrowick service"
cat >"$work/devices.json" <<'EOF'
[
  {"id": "dev-7f3a9c21", "name": "web-01", "status": "online", "tags": ["web", "prod"], "last_ip": "10.1.0.7"},
  {"id": "dev-2b8e4d10", "name": "build-01", "status": "online", "tags": ["ci"], "last_ip": "10.1.0.9"},
  {"id": "dev-91c0ffee", "name": "pi-garage", "status": "offline", "tags": [], "last_ip": null}
]
EOF
token="mwk_demo_$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
coproc SVC { exec "$SERVICE" --state "$work/state" --token "$token" --devices "$work/devices.json"; }
pids+=("$SVC_PID")
read -r -t 20 ready <&"${SVC[0]}" || fail "the service did not start"
api=$(json_field "$ready" api)
control=$(json_field "$ready" control)
control_key=$(json_field "$ready" control_key)
echo "API $api, relay $(json_field "$ready" relay), CA $(json_field "$ready" ca)"

export MARROWICK_API=$api MARROWICK_TOKEN=$token SSL_CERT_FILE=$(json_field "$ready" ca)
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"

step "mw devices"
show "$MW" devices

step "mw proxy: an HTTP request through a tunnel to web-01's port $web_port"
echo "\$ printf 'GET /hello.txt HTTP/1.0\\r\\n\\r\\n' | mw proxy web-01 $web_port"
if printf 'GET /hello.txt HTTP/1.0\r\n\r\n' |
  "$MW" proxy web-01 "$web_port" >"$work/proxy.out" 2>"$work/proxy.err"; then
  sed -e 's/\r$//' "$work/proxy.out"
else
  echo "(skipped: mw proxy did not work here: $(tail -n 1 "$work/proxy.err"))"
fi

step "mw forward: a local port to web-01's port $web_port, fetched with curl"
local_port=$(free_port)
echo "\$ $MW forward web-01 $local_port:127.0.0.1:$web_port &"
"$MW" forward web-01 "$local_port:127.0.0.1:$web_port" 2>"$work/forward.err" &
forward_pid=$!
pids+=("$forward_pid")
if wait_port "$local_port" "$forward_pid" 2>/dev/null; then
  sed -n 1p "$work/forward.err"
  show curl -sS "http://127.0.0.1:$local_port/hello.txt"
else
  echo "(skipped: mw forward did not listen: $(tail -n 1 "$work/forward.err"))"
fi
kill "$forward_pid" 2>/dev/null || true

step "mw ssh: to build-01, whose port 22 is a throwaway sshd on this machine"
if [ -x /usr/sbin/sshd ]; then
  ssh_dir=$work/ssh
  mkdir -p "$ssh_dir"
  for key in host_key user_key; do ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/$key" </dev/null; done
  cp "$ssh_dir/user_key.pub" "$ssh_dir/authorized_keys"
  ssh_port=$(free_port)
  cat >"$ssh_dir/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile $ssh_dir/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
LogLevel ERROR
EOF
  [ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
  /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$work/sshd.log" &
  pids+=($!)
  wait_port "$ssh_port"
  # The service's device side for build-01's port 22 is this sshd.
  rule='{"match": {"path": "/relay", "device": "dev-2b8e4d10"}, "times": 0,
          "websocket": {"connect": "127.0.0.1:SSH_PORT"}}'
  curl -sS -o /dev/null -H "Authorization: Bearer $control_key" -X POST "$control/rules" \
    --data "${rule/SSH_PORT/$ssh_port}"
  if ! show "$MW" ssh "$(id -un)@build-01" -F /dev/null -i "$ssh_dir/user_key" -o IdentitiesOnly=yes \
    -o BatchMode=yes -o UserKnownHostsFile="$ssh_dir/known_hosts" -o StrictHostKeyChecking=accept-new \
    -o LogLevel=ERROR 'echo "hello from sshd on $(hostname), as $(id -un)"'; then
    echo "(mw ssh did not work here)"
  fi
else
  echo "(skipped: no /usr/sbin/sshd)"
fi

step "Done; stopping what the demo started"
