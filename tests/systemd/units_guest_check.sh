#!/bin/sh
# The daemons' units under the real service manager. Runs as root inside the test machine
# of scripts/vm-systemd (systemd is PID 1, the root file system is a writable layer):
#
#   units_guest_check.sh PACKAGE-DIR
#
# installs the Debian packages of PACKAGE-DIR with dpkg, the U-Boot environment in a file
# on /boot (as on a device that keeps it in one), and checks for busgated, cfghubd and
# fwswapd: the unit is active only once the daemon told systemd it is ready, and then it
# answers at once; a daemon that stops feeding the watchdog is restarted; "systemctl stop"
# ends it by its own exit; SIGKILL leads to a restart after RestartSec and, where the unit
# sets a start limit, to giving up; and the sandbox of the unit still lets it write what it
# must. Each check prints PASS or FAIL with what was seen; the exit status is the number
# of failed checks (0: all passed).
set -u
PACKAGES=${1:?usage: units_guest_check.sh PACKAGE-DIR}
UNITS="busgated cfghubd fwswapd"
# say, pass, fail, wait_until and $failures.
. "$(dirname "$0")/../support/guest_check.sh"

prop() { systemctl show -P "$2" "$1.service"; }
is_active() { [ "$(prop "$1" ActiveState)" = active ]; }
# active with another main process than $2
restarted() { is_active "$1" && [ "$(prop "$1" MainPID)" != "$2" ] && [ "$(prop "$1" MainPID)" != 0 ]; }
usec() { systemctl show -P "$2" "$1.service" | sed 's/[^0-9].*//'; }
# A time span as systemctl shows it ("30s", "1min 30s", "500ms", "infinity") in microseconds
# (-1 for infinity).
span() {
    systemctl show -P "$2" "$1.service" | awk '{
        t = 0
        for (i = 1; i <= NF; i++) {
            if ($i == "infinity") { t = -1; break }
            v = $i + 0; u = $i; sub(/^[0-9.]+/, "", u)
            m = u == "us" ? 1 : u == "ms" ? 1000 : (u == "s" || u == "") ? 1000000 : u == "min" ? 60000000 : u == "h" ? 3600000000 : 0
            t += v * m
        }
        printf "%d\n", t
    }'
}
journal_of() { journalctl -q -o cat -u "$1.service" --no-pager 2>/dev/null; }

# --- the machine: system bus, U-Boot environment, packages -----------------------------------
say "installing the packages of $PACKAGES"
systemctl start dbus.service || fail "the system bus does not start"
# A reboot would end the machine and the check with it: fwswapd's request for one (after a
# failed health check) is refused and reported instead. The manual pages' index is not
# needed here and takes a minute under emulation.
systemctl mask --runtime --quiet reboot.target
rm -f /var/lib/man-db/auto-update
# The environment lives in a file on /boot, which the units of cfghubd and fwswapd may write.
# cfghubd consumes button_factory_settings at start; fwswapd checks the image because it is
# not validated yet and marks it so once mosquitto, busgated and cfghubd are up.
truncate -s 16384 /boot/uboot.env
echo "/boot/uboot.env 0x0 0x4000" >/etc/fw_env.config
printf 'bootdelay=0\n' >/tmp/uboot-defaults
printf 'button_factory_settings=true\nVALIDATED_IMAGE=false\nrauc_slot=A\nBOOT_A_LEFT=3\n' >/tmp/uboot-script
fw_setenv -c /etc/fw_env.config -f /tmp/uboot-defaults -s /tmp/uboot-script || fail "cannot prepare the U-Boot environment"
env_value() { fw_printenv -c /etc/fw_env.config "$1" 2>/dev/null | sed -n "s/^$1=//p"; }

set -- "$PACKAGES"/liboxio0_*.deb "$PACKAGES"/liboxcan0_*.deb "$PACKAGES"/oxgateway-config_*.deb \
    "$PACKAGES"/busgated_*.deb "$PACKAGES"/cfghubd_*.deb "$PACKAGES"/fwswapd_*.deb
if DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >/tmp/dpkg.log 2>&1; then
    pass "dpkg installed $(for p in "$@"; do basename "$p"; done | tr '\n' ' ')"
else
    sed 's/^/  dpkg: /' /tmp/dpkg.log
    fail "dpkg could not install the packages"
    exit "$failures"
fi
for u in $UNITS; do
    if [ "$(systemctl is-enabled "$u.service")" = enabled ] && wait_until 120 is_active "$u"; then
        pass "$u: enabled and started by its package (main process $(prop "$u" MainPID))"
    else
        fail "$u: not running after the installation: $(prop "$u" ActiveState)/$(prop "$u" SubState)"
        journal_of "$u" | tail -n 15 | sed 's/^/  journal: /'
    fi
done

USER=$(sed -n 's/^user=//p' /etc/oxio/mqtt-intern.conf)
PASSWORD=$(sed -n 's/^password=//p' /etc/oxio/mqtt-intern.conf)
# request SECONDS TOPIC MESSAGE: the answer on a response topic (MQTT 5), empty when none came.
request() {
    mosquitto_rr -h 127.0.0.1 -p 1883 -u "$USER" -P "$PASSWORD" -W "$1" -t "$2" -e "units-check/reply/$$" \
        -m "$3" 2>/dev/null
}
# A request each daemon answers (any answer shows it is subscribed).
probe() {
    case "$1" in
    busgated) request "$2" can/config/set/input/analog/5 '{"designation":"Unit check","node_nr":12,"nw_output":5}' ;;
    cfghubd) request "$2" functiondata/dat/save/file '{"file_path":"/tmp/units-check.dat"}' ;;
    fwswapd) request "$2" system/update/manual '{"url":"file:///nonexistent/update.raucb"}' ;;
    esac
}

# --- what the sandboxes let the daemons write ---------------------------------------------
say "writes under the units' hardening"
validated() { [ "$(env_value VALIDATED_IMAGE)" = true ]; }
if wait_until 120 validated; then
    pass "fwswapd: health check passed and wrote VALIDATED_IMAGE=true into the U-Boot environment"
else
    fail "fwswapd: VALIDATED_IMAGE is '$(env_value VALIDATED_IMAGE)', not true (the health check or its write failed)"
    journal_of fwswapd | tail -n 15 | sed 's/^/  journal: /'
fi
if [ "$(env_value button_factory_settings)" = false ]; then
    pass "cfghubd: consumed button_factory_settings (wrote false into the U-Boot environment)"
else
    fail "cfghubd: button_factory_settings is '$(env_value button_factory_settings)', not false"
    journal_of cfghubd | tail -n 15 | sed 's/^/  journal: /'
fi
if [ -L /mnt/data/config/service ] && [ -d /mnt/data/config/service_a ] && [ -d /mnt/data/config/service_b ]; then
    pass "cfghubd: made its configuration slots and the link service -> $(readlink /mnt/data/config/service)"
else
    fail "cfghubd: no configuration slots in /mnt/data/config: $(ls -l /mnt/data/config 2>&1 | tr '\n' ' ')"
fi
answer=$(probe busgated 20)
case "$answer" in
*'"ok"'*) pass "busgated: configured analog input 5 over MQTT ($answer)" ;;
*) fail "busgated: no answer to a channel configuration (got '$answer')" ;;
esac
if wait_until 30 grep -q "Unit check" /mnt/data/config/service/can.json 2>/dev/null; then
    pass "cfghubd: saved the CAN service's live configuration into /mnt/data/config/service/can.json"
else
    fail "cfghubd: the live configuration did not reach /mnt/data/config/service/can.json"
    journal_of cfghubd | tail -n 10 | sed 's/^/  journal: /'
fi
# The file-system view of each sandbox, from inside the daemon's own mount namespace:
# writable where the daemon must write, read-only elsewhere.
sandbox_write() { nsenter -t "$(prop "$1" MainPID)" -m -- sh -c "mkdir -p '$2' && touch '$2/.units-check' && rm '$2/.units-check'" 2>/dev/null; }
for spec in busgated:/tmp/can busgated:/tmp cfghubd:/mnt/data/config/service_b cfghubd:/tmp/can cfghubd:/boot \
    cfghubd:/run/lock fwswapd:/boot fwswapd:/run/lock; do
    u=${spec%%:*} dir=${spec#*:}
    if sandbox_write "$u" "$dir"; then
        pass "$u: may write $dir inside its sandbox"
    else
        fail "$u: may not write $dir inside its sandbox"
    fi
done
for spec in busgated:/mnt/data/config busgated:/usr/lib cfghubd:/usr/lib fwswapd:/mnt/data/config fwswapd:/etc; do
    u=${spec%%:*} dir=${spec#*:}
    if sandbox_write "$u" "$dir"; then
        fail "$u: its sandbox lets it write $dir"
    else
        pass "$u: $dir is read-only in its sandbox"
    fi
done

# --- ready: activation waits for READY=1, and READY=1 means the daemon answers --------------
for u in $UNITS; do
    say "$u: start while the broker is away"
    systemctl stop "$u.service"
    systemctl mask --runtime --quiet mosquitto.service
    systemctl stop mosquitto.service 2>/dev/null
    entered=$(usec "$u" ActiveEnterTimestampMonotonic)
    systemctl start --no-block "$u.service" 2>/dev/null
    # 10 s without a broker: the unit must not turn active (it may wait in "start", or its
    # daemon may end and be restarted, but READY=1 must not come).
    seen=""
    end=$(($(date +%s) + 10))
    while [ "$(date +%s)" -lt "$end" ]; do
        state="$(prop "$u" ActiveState)/$(prop "$u" SubState)"
        case " $seen " in *" $state "*) ;; *) seen="$seen $state" ;; esac
        sleep 0.5
    done
    # systemd's own record of the last time the unit turned active catches short moments.
    [ "$(usec "$u" ActiveEnterTimestampMonotonic)" = "$entered" ] || seen="$seen active/(briefly)"
    case "$seen" in
    *" active/"*) fail "$u: active while the broker was away (states seen:$seen): READY=1 came before it could serve" ;;
    *) pass "$u: not active during 10 s without the broker (states seen:$seen)" ;;
    esac
    systemctl unmask --runtime --quiet mosquitto.service
    systemctl start mosquitto.service 2>/dev/null
    if wait_until 60 is_active "$u"; then
        answer=$(probe "$u" 3)
        if [ -n "$answer" ]; then
            pass "$u: active once the broker was back, and answered its first request at once ($answer)"
        else
            fail "$u: active, but its first request got no answer within 3 s"
        fi
    else
        fail "$u: not active 60 s after the broker came back: $(prop "$u" ActiveState)/$(prop "$u" SubState)"
    fi
done
for u in $UNITS; do
    wait_until 60 is_active "$u" || systemctl restart "$u.service"
done

# --- the watchdog: a stopped process stops feeding it ----------------------------------------
say "watchdog: SIGSTOP to each daemon"
stopped=""
for u in $UNITS; do
    wd=$(span "$u" WatchdogUSec)
    if [ "${wd:-0}" -eq 0 ]; then
        fail "$u: its unit has no watchdog (WatchdogUSec=$(prop "$u" WatchdogUSec)): a hung daemon stays"
        continue
    fi
    pid=$(prop "$u" MainPID)
    kill -STOP "$pid"
    stopped="$stopped $u:$pid:$(date +%s):$wd"
done
for entry in $stopped; do
    u=${entry%%:*} rest=${entry#*:}
    pid=${rest%%:*} rest=${rest#*:}
    start=${rest%%:*} wd=${rest#*:}
    limit=$((wd / 1000000 + 60))
    if wait_until "$limit" restarted "$u" "$pid"; then
        if journal_of "$u" | grep -q "Watchdog timeout"; then
            pass "$u: stopped process $pid killed on the watchdog ($((wd / 1000000)) s) and restarted as $(prop "$u" MainPID) after $(($(date +%s) - start)) s"
        else
            fail "$u: restarted, but systemd logged no watchdog time-out"
        fi
    else
        fail "$u: still $(prop "$u" ActiveState)/$(prop "$u" SubState) with process $(prop "$u" MainPID) $limit s after SIGSTOP"
        kill -CONT "$pid" 2>/dev/null
    fi
done

# --- systemctl stop: the daemon ends by itself, within the unit's stop time ------------------
say "systemctl stop"
for u in $UNITS; do
    wait_until 60 is_active "$u" || systemctl restart "$u.service"
    pid=$(prop "$u" MainPID)
    before=$(date +%s%N)
    systemctl stop "$u.service"
    took=$((($(date +%s%N) - before) / 1000000))
    limit=$(($(span "$u" TimeoutStopUSec) / 1000))
    code=$(prop "$u" ExecMainCode) status=$(prop "$u" ExecMainStatus) result=$(prop "$u" Result)
    # ExecMainCode 1: the process exited by itself (2 would be: killed by a signal).
    if [ "$code" = 1 ] && [ "$status" = 0 ] && [ "$result" = success ] && [ "$took" -lt "$limit" ]; then
        pass "$u: process $pid exited with status 0 on SIGTERM in $took ms (limit $limit ms)"
    else
        fail "$u: stop took $took ms (limit $limit ms), result $result, main process code $code status $status (code 2 = killed by that signal)"
    fi
    if journal_of "$u" | grep -q -E "Killing process $pid |State 'stop-sigterm' timed out"; then
        fail "$u: systemd had to kill process $pid"
    fi
done
state=$(mosquitto_sub -h 127.0.0.1 -p 1883 -u "$USER" -P "$PASSWORD" -t can/state -C 1 -W 3 2>/dev/null)
case "$state" in
*inactive*) pass "busgated: left can/state $state behind" ;;
*) fail "busgated: can/state after the stop is '$state', not inactive" ;;
esac
for u in $UNITS; do
    systemctl start "$u.service" || fail "$u: does not start again after the stop"
done

# --- SIGKILL: restarted after RestartSec; busgated and cfghubd give up, fwswapd never -------
say "SIGKILL"
for u in $UNITS; do
    systemctl reset-failed "$u.service"
    wait_until 60 is_active "$u" || systemctl restart "$u.service"
    pid=$(prop "$u" MainPID)
    n=$(prop "$u" NRestarts)
    kill -KILL "$pid"
    if wait_until 60 restarted "$u" "$pid"; then
        gap=$(($(usec "$u" ActiveEnterTimestampMonotonic) - $(usec "$u" ActiveExitTimestampMonotonic)))
        delay=$(span "$u" RestartUSec)
        if [ "$(prop "$u" NRestarts)" -eq $((n + 1)) ] && [ "$gap" -ge "$delay" ]; then
            pass "$u: killed process $pid, active again as $(prop "$u" MainPID) after $((gap / 1000)) ms (RestartSec $((delay / 1000)) ms)"
        else
            fail "$u: restarts $n -> $(prop "$u" NRestarts), active again after $((gap / 1000)) ms (RestartSec $((delay / 1000)) ms)"
        fi
    else
        fail "$u: not active again 60 s after SIGKILL: $(prop "$u" ActiveState)/$(prop "$u" SubState)"
    fi
done
# Keep killing: a unit with StartLimitBurst=5 in 120 s ends failed with start-limit-hit;
# fwswapd (StartLimitIntervalSec=0) comes back every time.
kill_until_given_up() {
    u=$1
    kills=0
    for _ in 1 2 3 4 5 6 7; do
        wait_until 60 sh -c "[ \"\$(systemctl show -P ActiveState $u.service)\" = active ] || [ \"\$(systemctl show -P ActiveState $u.service)\" = failed ]"
        [ "$(prop "$u" ActiveState)" = failed ] && break
        kill -KILL "$(prop "$u" MainPID)"
        kills=$((kills + 1))
        sleep 1
    done
    wait_until 30 sh -c "[ \"\$(systemctl show -P ActiveState $u.service)\" = active ] || [ \"\$(systemctl show -P ActiveState $u.service)\" = failed ]"
    echo "$u $kills $(prop "$u" ActiveState) $(prop "$u" Result) $(prop "$u" NRestarts)" >"/tmp/kills-$u"
}
for u in $UNITS; do
    systemctl reset-failed "$u.service"
    wait_until 60 is_active "$u" || systemctl restart "$u.service"
    kill_until_given_up "$u" &
done
wait
for u in $UNITS; do
    read -r _ kills state result restarts <"/tmp/kills-$u"
    burst=$(prop "$u" StartLimitBurst)
    interval=$(span "$u" StartLimitIntervalUSec)
    if [ "${interval:-0}" -gt 0 ]; then
        # A restart refused by the limit leaves the result of the last failure (signal).
        if [ "$state" = failed ] && journal_of "$u" | grep -q "Start request repeated too quickly"; then
            pass "$u: gave up after $kills more SIGKILLs (failed, result $result, start request repeated too quickly; burst $burst in $((interval / 1000000)) s)"
        else
            fail "$u: after $kills more SIGKILLs it is $state ($result), not given up by the start limit"
        fi
    elif [ "$state" = active ]; then
        pass "$u: still restarted after $kills more SIGKILLs (no start limit; $restarts restarts)"
    else
        fail "$u: $state ($result) after $kills more SIGKILLs, although its unit never gives up"
    fi
done

if journalctl -q -o cat --no-pager | grep -q -E 'reboot.target is masked|system health check failed'; then
    fail "fwswapd asked for a reboot (refused here):"
    journal_of fwswapd | grep -v '^$' | tail -n 30 | sed 's/^/  journal: /'
fi
say "$failures failed check(s)"
exit "$failures"
