#!/usr/bin/env bash
# Installs what is missing, builds the release programs and starts the service in a console
# (orlune-service console): it serves the control pipe until Ctrl-C and then prints its log.
#
# As root, a namespace sandbox: the test relay in a network namespace of its own with a test
# authority and keys made now, a target web server behind it, and the service in a "client"
# namespace that trusts that authority (ORLUNE_EXTRA_ROOTS). The script connects the service with
# a profile made now, prints its status and one request through the tunnel, and keeps everything
# running until Ctrl-C; then it removes every namespace and file it made. Nothing changes the
# machine's own routes or resolver: every link, route and resolver file lives in the sandbox.
# "run.sh console" as root starts the service on the system's places instead, as before.
#
# Not as root: a folder of the user's own, which is enough to drive the control pipe but not to
# bring up a tunnel (the sandbox needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
service=$PWD/build/release/service/bin/orlune-service
relay=$PWD/build/release/tools/test_relay/orlune-test-relay

console() {
  echo "orlune-service console: control pipe ${ORLUNE_SOCKET:-/run/orlune/orlune.sock}, Ctrl-C to stop"
  exec "$service" console
}

if [[ $(id -u) -ne 0 ]]; then
  home="${XDG_RUNTIME_DIR:-/tmp/orlune-$(id -u)}/orlune"
  mkdir -p "$home"
  export ORLUNE_DATA_DIR="${ORLUNE_DATA_DIR:-$home}" ORLUNE_SOCKET="${ORLUNE_SOCKET:-$home/orlune.sock}"
  export ORLUNE_GROUP="${ORLUNE_GROUP-}"
  echo "not root: no tunnel sandbox (it needs root for its network namespaces)"
  console
fi
if [[ "${1:-}" == console ]]; then
  console
fi

# --- the sandbox ---------------------------------------------------------------------------
#   client  198.18.0.2 (phys0)  orlune-service console, its TUN adapter and default route
#   relay   198.18.0.1 (phys1)  orlune-test-relay on :443, routing to inet
#           198.19.0.1 (rt1)
#   inet    198.19.0.2 (inet0)  a web server on :80 and a DNS responder on :53 for the service's
#                               path check (which would otherwise turn the routes off after 30 s)
tag="orl$$"
client_ns="$tag-client" relay_ns="$tag-relay" inet_ns="$tag-inet"
work=$(mktemp -d /tmp/orlune-sandbox.XXXXXX)
sock="$work/orlune.sock"
pids=()
service_pid=""

cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    # The service stops its engine (adapter, routes, resolver file) and prints its log.
    kill -INT "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$client_ns" "$relay_ns" "$inet_ns"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
  echo
  echo "sandbox removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One request line to the control pipe, one reply line back.
request() {
  python3 - "$sock" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
print(reply.decode().strip())
EOF
}

echo "sandbox: namespaces $client_ns, $relay_ns, $inet_ns; files in $work"
for ns in "$client_ns" "$relay_ns" "$inet_ns"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$client_ns" link add phys0 type veth peer name phys1 netns "$relay_ns"
ip -n "$client_ns" addr add 198.18.0.2/24 dev phys0
ip -n "$client_ns" link set phys0 up
ip -n "$client_ns" route add default via 198.18.0.1 dev phys0
ip -n "$relay_ns" addr add 198.18.0.1/24 dev phys1
ip -n "$relay_ns" link set phys1 up
ip -n "$relay_ns" link add rt1 type veth peer name inet0 netns "$inet_ns"
ip -n "$relay_ns" addr add 198.19.0.1/24 dev rt1
ip -n "$relay_ns" link set rt1 up
ip -n "$inet_ns" addr add 198.19.0.2/24 dev inet0
ip -n "$inet_ns" link set inet0 up
ip -n "$inet_ns" route add default via 198.19.0.1
ip netns exec "$relay_ns" sysctl -qw net.ipv4.ip_forward=1

# Background programs start with "ip netns exec" directly, so that $! is the program itself.
# The target: a small web page in inet.
mkdir -p "$work/www"
echo "hello from the sandbox target 198.19.0.2" >"$work/www/index.html"
ip netns exec "$inet_ns" python3 -m http.server 80 --bind 198.19.0.2 --directory "$work/www" >/dev/null 2>&1 &
pids+=($!)
# Answers every DNS query with an empty response: enough for the path check.
ip netns exec "$inet_ns" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.19.0.2", 53))
while True:
    query, peer = s.recvfrom(512)
    if len(query) >= 12:
        s.sendto(query[:2] + b"\x81\x80" + query[4:6] + b"\0\0\0\0\0\0" + query[12:], peer)
' >/dev/null 2>&1 &
pids+=($!)

# The relay, with fresh keys and a fresh authority whose certificate names its address.
ip netns exec "$relay_ns" "$relay" --keys "$work/relay.keys" --listen 198.18.0.1:443 --ca-out "$work/relay-ca.pem" \
  --cert-names relay.sandbox --cert-ips 198.18.0.1 --allow-net 198.19.0.0/24 >"$work/relay.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^server_pub=' "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
server_pub=$(sed -n 's/^server_pub=//p' "$work/relay.out")
[[ -n "$server_pub" ]] || { echo "the test relay did not start:"; cat "$work/relay.out"; exit 1; }
chmod 0644 "$work/relay-ca.pem"  # the service refuses a roots file that others may write

# The service in the client namespace; its resolver file is the sandbox's own.
echo "nameserver 198.18.0.1" >"$work/resolv.conf"
mkdir -p "$work/service"
ip netns exec "$client_ns" env ORLUNE_DATA_DIR="$work/service" ORLUNE_SOCKET="$sock" ORLUNE_GROUP= \
  ORLUNE_EXTRA_ROOTS="$work/relay-ca.pem" ORLUNE_RESOLV_CONF="$work/resolv.conf" \
  ORLUNE_PROBE_RESOLVERS=198.19.0.2:53 ORLUNE_NETNS_GUARD=1 "$service" console &
service_pid=$!
for _ in $(seq 100); do request '{"cmd":"status"}' >/dev/null 2>&1 && break; sleep 0.1; done

client_key=$(python3 -c 'import os; print(os.urandom(32).hex())')
profile=$(printf 'relay=https://198.18.0.1:443/t\nserver_pub=%s\nclient_key=%s\n' "$server_pub" "$client_key")
connect=$(python3 -c 'import json, sys; print(json.dumps({"cmd": "connect", "profile": sys.argv[1]}))' "$profile")
echo "connect: $(request "$connect")"
state=""
for _ in $(seq 300); do
  status=$(request '{"cmd":"status"}' 2>/dev/null || true)
  state=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get("state", ""))' "$status" 2>/dev/null || true)
  [[ "$state" == up ]] && break
  sleep 0.1
done
echo "status: $status"
[[ "$state" == up ]] || { echo "the tunnel did not come up"; exit 1; }
echo "through the tunnel: $(ip netns exec "$client_ns" curl -sS --max-time 10 http://198.19.0.2/)"
echo
echo "The sandbox runs until Ctrl-C. Try:"
echo "  ip netns exec $client_ns curl http://198.19.0.2/"
wait "$service_pid" || true
