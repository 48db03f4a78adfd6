# Sourced by the checks that run inside a test machine: one PASS or FAIL line a check, the
# seconds since the start in front, and the count of failures in $failures (the checks
# exit with it).
failures=0
T0=$(date +%s)

say() { echo "[$(($(date +%s) - T0))s] $*"; }
pass() { say "PASS $*"; }
fail() {
    say "FAIL $*"
    failures=$((failures + 1))
}
# wait_until SECONDS COMMAND...: true once COMMAND succeeds, false when the time is up.
wait_until() {
    limit=$(($(date +%s) + $1))
    shift
    while ! "$@"; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.5
    done
}
