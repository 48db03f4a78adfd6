#!/bin/sh
# busgated on a CAN bus with the standard Linux CAN tools (can-utils) as the other nodes.
# Runs as root inside the test machine of scripts/vm-systemd, whose CAN bus joins can0
# (busgated, with its own link commands) and can1 (the tools):
#
#   can_utils_peers_guest_check.sh BUSGATED [FLOOD-SECONDS]
#
# Every frame below is written by hand from the bus protocol's frame tables (heartbeat,
# unit frame, short analog group), not produced by this project's code:
# - a short analog group sent with cansend reaches the input topic with the right value;
# - a value published on an output's source topic comes out as the frame candump shows;
# - the gateway's heartbeat (both formats) appears in candump;
# - cangen's random frames at full rate for FLOOD-SECONDS (default 60) leave busgated
#   running and answering requests, with its resident memory before and after, and no
#   sanitizer report in its output.
# Each check prints PASS or FAIL; the exit status is the number of failed checks.
set -u
BUSGATED=${1:?usage: can_utils_peers_guest_check.sh BUSGATED [FLOOD-SECONDS]}
FLOOD=${2:-60}
PORT=18830
NODE=55 # the gateway's node number (0x37)
DIR=$(mktemp -d /tmp/can-peers.XXXXXX)
# say, pass, fail, wait_until and $failures.
. "$(dirname "$0")/../support/guest_check.sh"

sub() { mosquitto_sub -h 127.0.0.1 -p "$PORT" "$@" 2>/dev/null; }
pub() { mosquitto_pub -h 127.0.0.1 -p "$PORT" "$@"; }
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
dumped() { grep -q -E "$1" "$DIR/candump.log"; }

# The bus: both controllers at the gateway's 50 kbit/s; busgated sets up can0 itself.
ip link set can1 type can bitrate 50000 && ip link set can1 up || fail "cannot set up can1"

cat >"$DIR/mosquitto.conf" <<EOF
listener $PORT 127.0.0.1
allow_anonymous true
persistence false
EOF
mosquitto -c "$DIR/mosquitto.conf" >"$DIR/mosquitto.log" 2>&1 &
BROKER=$!
# The watcher below ends at once when the broker is not listening yet.
broker_up() { pub -t check/ping -m up 2>/dev/null; }
wait_until 60 broker_up || fail "the broker does not start"

# Analog input 1 follows output 1 of node 5; analog output 1 takes its value from check/setpoint.
mkdir -p "$DIR/config/service_a"
ln -s "$DIR/config/service_a" "$DIR/config/service"
cat >"$DIR/config/service/can.json" <<EOF
{
    "version_major": 1,
    "version_minor": 0,
    "configuration": {
        "can/config/get/interface": { "can_title": "can-utils peers", "can_node": $NODE, "bus_rate": 50 },
        "can/config/get/input/analog/1": {
            "numb": 1, "designation": "Flow temperature", "node_nr": 5, "nw_output": 1,
            "timeout": 300, "auto_unit": true, "unit": 0, "send_value_at_timeout": true,
            "mode_at_timeout": 0, "value_at_timeout": 0
        },
        "can/config/get/output/analog/1": {
            "numb": 1, "designation": "Room setpoint", "blocking_time": 1,
            "transmission_change_cond": 0.1, "interval": 300, "source": "check/setpoint"
        }
    }
}
EOF

candump -L can1 >"$DIR/candump.log" 2>&1 &
DUMP=$!
sub -v -t 'inputs/can/#' -t 'outputs/can/#' -t can/state >"$DIR/mqtt.log" &
WATCH=$!

sleep 1

say "starting $BUSGATED"
start=$(date +%s)
# A sanitizer build keeps freed memory in quarantine (256 MB by default), which would hide
# whether its live memory stays flat: a small one still catches use after free of the
# latest blocks.
case "${ASAN_OPTIONS-unset}" in
unset) ;;
*) export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4" ;;
esac
OX_CAN_TMP_PATH="$DIR/tmp-can/" "$BUSGATED" -c "$DIR/config" -p "$PORT" >"$DIR/busgated.log" 2>&1 &
GATED=$!
if wait_until 180 grep -q 'can/state {"state":"running"}' "$DIR/mqtt.log"; then
    pass "busgated runs on can0: $(ip -details link show can0 | grep -o 'bitrate [0-9]*' | head -n 1), can/state running"
else
    fail "busgated does not reach running"
    sed 's/^/  busgated: /' "$DIR/busgated.log" | tail -n 20
fi

# Heartbeat 0x700 + 55: V1 (state 5) and V2 (state 5, device code 164 = 0xA4, 1, 1, 0...).
hb1="can1 737#05$"
hb2="can1 737#05A4010100000000$"
if wait_until 60 dumped "$hb1" && wait_until 5 dumped "$hb2"; then
    pass "heartbeat in candump: $(grep -m 1 -o 'can1 737#05$' "$DIR/candump.log"), $(grep -m 1 -o 'can1 737#05A4010100000000' "$DIR/candump.log") (first $(($(date +%s) - start)) s after start or earlier)"
else
    fail "no heartbeat 737#05 / 737#05A4010100000000 in candump within 35 s"
    tail -n 5 "$DIR/candump.log" | sed 's/^/  candump: /'
fi

# Node 5 announces itself (V1 heartbeat: short analog format only), sends the unit of its
# outputs 1 to 6 (unit frame 0x1C5: byte 0 = 1, group 0, output 1 in unit 1 = degrees C, one
# decimal), then its analog outputs 1 to 4 as a short group 0x205: 215 and then -200.
cansend can1 705#05
cansend can1 1C5#0100010000000000
sleep 1
cansend can1 205#D700000000000000
if wait_until 60 grep -q 'inputs/can/analog/1/value {"unit":1,"value":21.5}' "$DIR/mqtt.log"; then
    pass "cansend 205#D700000000000000 reached inputs/can/analog/1/value as {\"unit\":1,\"value\":21.5}"
else
    fail "205#D7000000... did not arrive as 21.5 (unit 1): $(grep 'inputs/can/analog/1/value' "$DIR/mqtt.log" | tail -n 2 | tr '\n' ' ')"
fi
cansend can1 205#38FF000000000000
if wait_until 60 grep -q 'inputs/can/analog/1/value {"unit":1,"value":-20' "$DIR/mqtt.log"; then
    pass "cansend 205#38FF000000000000 reached it as $(grep 'inputs/can/analog/1/value' "$DIR/mqtt.log" | tail -n 1 | cut -d' ' -f2-)"
else
    fail "205#38FF... did not arrive as -20.0: $(grep 'inputs/can/analog/1/value' "$DIR/mqtt.log" | tail -n 2 | tr '\n' ' ')"
fi

# 22.5 degrees C on the output's source topic: the short group of outputs 1 to 4 from node
# 55 (0x200 + 0x37), value 225 = 0x00E1 little-endian, the other three outputs without value.
pub -t check/setpoint -m '{"unit":1,"value":22.5}'
if wait_until 60 dumped "can1 237#E100000000000000$"; then
    pass "MQTT set 22.5 on check/setpoint came out as $(grep -m 1 -o 'can1 237#E100000000000000' "$DIR/candump.log")"
else
    fail "no frame 237#E100000000000000 in candump after the set: $(grep ' 237#' "$DIR/candump.log" | tail -n 2 | tr '\n' ' ')"
fi

# The flood: random identifiers, lengths and data at full rate (no gap), into the gateway.
rx_before=$(cat /sys/class/net/can0/statistics/rx_packets)
rss_before=$(rss "$GATED")
say "cangen at full rate for $FLOOD s (busgated VmRSS $rss_before kB)"
cangen can1 -g 0 -i >/dev/null 2>&1 &
GEN=$!
sleep 10
rss_warm=$(rss "$GATED")
configure() {
    mosquitto_rr -h 127.0.0.1 -p "$PORT" -W "$1" -t can/config/set/input/analog/5 -e check/reply \
        -m "{\"designation\":\"$2\",\"node_nr\":12,\"nw_output\":5}" 2>/dev/null
}
asked=$(date +%s)
answer=$(configure 20 "During the flood")
case "$answer" in
*'"ok"'*) pass "busgated answered a configuration request during the flood after $(($(date +%s) - asked)) s ($answer)" ;;
*) fail "no answer to a configuration request during the flood within 20 s (got '$answer')" ;;
esac
rest=$((FLOOD - ($(date +%s) - asked) - 10))
[ "$rest" -gt 0 ] && sleep "$rest"
kill "$GEN" 2>/dev/null
wait "$GEN" 2>/dev/null
rx=$(($(cat /sys/class/net/can0/statistics/rx_packets) - rx_before))
rss_after=$(rss "$GATED")
if kill -0 "$GATED" 2>/dev/null; then
    pass "busgated still runs after $rx random frames on can0 in $FLOOD s ($((rx / FLOOD)) frames/s)"
else
    fail "busgated ended during the flood"
fi
say "busgated VmRSS: $rss_before kB before, ${rss_warm:-?} kB after 10 s, ${rss_after:-?} kB after $FLOOD s"
if [ -n "$rss_after" ] && [ -n "$rss_warm" ] && [ $((rss_after - rss_warm)) -le 8192 ]; then
    pass "memory flat during the flood (+$((rss_after - rss_warm)) kB from 10 s to $FLOOD s)"
else
    fail "memory grew during the flood: ${rss_warm:-?} kB -> ${rss_after:-?} kB"
fi
asked=$(date +%s)
answer=$(configure 30 "After the flood")
case "$answer" in
*'"ok"'*) pass "busgated answered a configuration request after the flood after $(($(date +%s) - asked)) s ($answer)" ;;
*)
    fail "no answer to a configuration request within 30 s after the flood (got '$answer')"
    tail -n 20 "$DIR/busgated.log" | sed 's/^/  busgated: /'
    tail -n 10 "$DIR/mosquitto.log" | sed 's/^/  mosquitto: /'
    ;;
esac

kill -TERM "$GATED" 2>/dev/null
wait_until 15 sh -c "! kill -0 $GATED 2>/dev/null" || kill -KILL "$GATED" 2>/dev/null
wait "$GATED" 2>/dev/null
status=$?
if grep -q -E 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|SUMMARY: .*Sanitizer' "$DIR/busgated.log"; then
    fail "sanitizer report in busgated's output:"
    grep -A 30 -E 'ERROR: |runtime error:' "$DIR/busgated.log" | head -n 60 | sed 's/^/  busgated: /'
else
    pass "no sanitizer report in busgated's output (exit status $status on SIGTERM)"
fi

kill "$DUMP" "$WATCH" "$BROKER" 2>/dev/null
wait 2>/dev/null
say "$failures failed check(s)"
exit "$failures"
