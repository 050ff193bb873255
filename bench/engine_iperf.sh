#!/usr/bin/env bash
# iperf3 from the "client" namespace to "inet" through the engine's tunnel, against the same path
# direct over the veth (SO_BINDTODEVICE to the physical interface), in one run; then 1,000
# concurrent flows through the tunnel. Run by hand as root:
#
#   bash bench/engine_iperf.sh [build-dir]      (default build/bench: Release, no sanitizers)
#
# ENGINE_LOG=info (or debug) puts the engine's log on standard error.
#
# Goals: one tunnelled flow carries at least 25% of the direct rate; 1,000 flows end without
# errors and carry in all at least what one flow carries. The engine's threads ("zq-core", and
# "tun-write" for the adapter's sends) are where the time goes: `top -H` during a run shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
seconds=${SECONDS_PER_RUN:-10}
if [ ! -x "$build/bench/engine-bench-world" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLUNE_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target engine-bench-world >/dev/null
fi

coproc WORLD { "$build/bench/engine-bench-world"; }
read -r -u "${WORLD[0]}" word client inet || { echo "the world did not start"; exit 1; }
[ "$word" = ready ] || { echo "the world did not start"; exit 1; }
servers=()
cleanup() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  exec {WORLD[1]}>&- 2>/dev/null || true
  wait "$WORLD_PID" 2>/dev/null || true
}
trap cleanup EXIT

for port in $(seq 5201 5209); do
  ip netns exec "$inet" iperf3 -s -p "$port" >/dev/null 2>&1 &
  servers+=($!)
done
sleep 1

rate() {  # Gbit/s received, from iperf3's JSON
  python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.3f" % (d["end"]["sum_received"]["bits_per_second"]/1e9))'
}

direct=$(ip netns exec "$client" iperf3 -J -t "$seconds" -c 198.19.0.2 -p 5201 -B 198.18.0.2 --bind-dev phys0 | rate)
tunnel=$(ip netns exec "$client" iperf3 -J -t "$seconds" -c 198.19.0.2 -p 5202 | rate)
# The sender's congestion control shapes both figures (BBR paces every burst; CUBIC sends at once).
echo "sender congestion control: $(ip netns exec "$client" sysctl -n net.ipv4.tcp_congestion_control)"
echo "one flow, direct over the veth: ${direct} Gbit/s"
echo "one flow, through the tunnel:   ${tunnel} Gbit/s"
python3 -c "print('tunnel/direct: %.1f%% (goal: at least 25%%)' % (100*$tunnel/$direct))"

# 1,000 flows: 8 clients of 125 parallel streams (iperf3 allows at most 128 per client).
failures=0
pids=()
for i in $(seq 0 7); do
  ip netns exec "$client" iperf3 -J -t "$seconds" -c 198.19.0.2 -p $((5202 + i)) -P 125 \
    >"/tmp/engine-iperf-$$-$i.json" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failures=$((failures + 1)); done
total=0
for i in $(seq 0 7); do
  # A client whose report has no total (iperf3 may exit 0 after an error) counts as failed.
  if r=$(rate <"/tmp/engine-iperf-$$-$i.json" 2>/dev/null); then
    total=$(python3 -c "print('%.3f' % ($total + $r))")
  else
    failures=$((failures + 1))
    python3 -c 'import json,sys; print("client report:", json.load(sys.stdin).get("error", "no total"))' \
      <"/tmp/engine-iperf-$$-$i.json" 2>/dev/null || echo "client report unreadable"
  fi
  rm -f "/tmp/engine-iperf-$$-$i.json"
done
echo "1000 flows through the tunnel: ${total} Gbit/s in all, ${failures} of 8 clients failed"
sleep 5  # flows that ended have left the counters
echo status >&"${WORLD[1]}"
read -r -u "${WORLD[0]}" status && echo "engine 5 s later: $status"
