#!/usr/bin/python3
"""The web view in a real browser against the running demo.

Starts scripts/demo --all-inputs (64 analog and 64 digital inputs, most of them changing
every second) with the programs of a build directory, opens the page it prints in Debian's
headless Chromium through chromedriver and checks that:
  - a refused login brings back the login form;
  - the page loads without errors in the browser console;
  - an input's displayed value follows the values the CAN service publishes within 2 s;
  - setting an output on the page makes the simulator receive the frame, and the broker
    lets the page's login write nothing but the outputs' source topics;
  - a daemon state change appears (a reload: can/state configuring, then running);
  - a stale input (one following a node that is not on the bus) is marked;
  - after a broker restart the page reconnects and values reappear;
  - with all 128 inputs changing it stays responsive: the browser's script time per second
    is printed.
It takes a screenshot (--screenshot PATH; scripts/web-screenshot makes docs/web-view.png).

Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, chromedriver or selenium).
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Without the networking switches Chromium keeps knocking on the closed network.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1400,1000",
]
SKIP = 77

FOLLOW_LIMIT_S = 2.0
# The input made stale: it is set to follow a node that is not on the bus. The CAN
# service marks it after the input's time-out (the settings' least, one minute).
STALE_INPUT = 7
ABSENT_NODE = 30
STALE_TIMEOUT_S = 60
# The followed input: a ramp that moves by one every second.
FOLLOWED_INPUT = 5
# A generous bound only to catch a page that spins; the figure itself is printed.
SCRIPT_SECONDS_PER_SECOND_BOUND = 0.5


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.monotonic() - START:6.1f} s] {text}", flush=True)


START = time.monotonic()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout_s, interval_s=0.05):
    deadline = time.monotonic() + timeout_s
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise Failure(f"{what}: not within {timeout_s:g} s")
        time.sleep(interval_s)


class Demo:
    """scripts/demo in a session of its own, its output gathered by a thread."""

    def __init__(self, build_dir, port, web_port):
        env = dict(os.environ, OX_DEMO_BUILD=build_dir)
        self.process = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "demo"), "--port", str(port), "--web-port", str(web_port),
             "--all-inputs"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
            start_new_session=True, text=True, errors="replace")
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.dir = None
        self.url = None

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def wait_started(self, timeout_s):
        def started():
            if self.process.poll() is not None:
                raise Failure(f"the demo ended with status {self.process.returncode} before it ran")
            return any("Ctrl-C stops everything" in line for line in self.output())
        wait_for("the demo's start", started, timeout_s, 0.1)
        for line in self.output():
            match = re.match(r"\s+OX_DEMO=(\S+)$", line)
            if match:
                self.dir = match.group(1)
            match = re.match(r"\s+(http://127\.0\.0\.1:\d+/#user=\S+)$", line)
            if match:
                self.url = match.group(1)
        if not self.dir:
            raise Failure("the demo printed no OX_DEMO=... line")
        if not self.url:
            off = [line for line in self.output() if "web view is off" in line]
            raise Failure(f"the demo printed no web view address ({off[0] if off else 'no reason given'})")

    def client_env(self):
        return dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "client"))

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-t", topic, "-m", payload], env=self.client_env(), check=True,
                       timeout=10)

    def request(self, topic, payload):
        answer = subprocess.run(["mosquitto_rr", "-t", topic, "-e", f"webtest/reply/{os.getpid()}",
                                 "-W", "10", "-m", payload],
                                env=self.client_env(), capture_output=True, text=True, timeout=15)
        return answer.stdout.strip()

    def file(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            # Its Ctrl-C: it stops what it started and removes its directory.
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                log("the demo did not stop on SIGINT; ending its session")
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        self.reader.join(timeout=5)


class Follower:
    """mosquitto_sub on one topic; each message with the time it arrived."""

    def __init__(self, demo, topic):
        self.process = subprocess.Popen(["mosquitto_sub", "-t", topic], env=demo.client_env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.messages = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.strip()
            if line:
                with self.lock:
                    self.messages.append((time.monotonic(), json.loads(line)))

    def since(self, t):
        with self.lock:
            return [m for m in self.messages if m[0] >= t]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=5)


class Page:
    def __init__(self, webdriver, url):
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        self.profile = tempfile.mkdtemp(prefix="ox-web-chromium.")
        for flag in CHROMIUM_FLAGS + [f"--user-data-dir={self.profile}"]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.console = []
        self.driver.get(url)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def collect_console(self):
        for entry in self.driver.get_log("browser"):
            self.console.append((time.monotonic(), entry))
        return self.console

    def value(self, row_id):
        return self.js("const e = document.querySelector(`#${arguments[0]} .value`);"
                       "return e ? [e.dataset.value ?? '', e.textContent] : null;", row_id)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def severe(entries):
    return [e for _, e in entries if e.get("level") == "SEVERE"]


def check_follows(page, follower, row_id, since, count):
    """Each of `count` values published after `since` is shown within FOLLOW_LIMIT_S."""
    shown = []  # (time, value) as the page showed it
    checked = 0
    worst = 0.0
    deadline = time.monotonic() + count * 2 + 10
    while checked < count:
        if time.monotonic() > deadline:
            raise Failure(f"{row_id}: fewer than {count} values arrived to compare")
        now = time.monotonic()
        cell = page.value(row_id)
        if cell and cell[0] != "":
            shown.append((now, json.loads(cell[0])))
        messages = follower.since(since)
        for i, (t, doc) in enumerate(messages[:count]):
            if i < checked:
                continue
            # Shown at some moment from just before the message reached the other client
            # (both receive it at about the same time) until the limit.
            seen = [s for s in shown if t - 0.5 <= s[0] <= t + FOLLOW_LIMIT_S and s[1] == doc["value"]]
            superseded = i + 1 < len(messages) and messages[i + 1][0] - t < 0.2
            if seen or superseded:
                lag = max(0.0, seen[0][0] - t) if seen else 0.0
                worst = max(worst, lag)
                checked += 1
            elif now > t + FOLLOW_LIMIT_S:
                raise Failure(f"{row_id}: {doc} was published but the page did not show it within "
                              f"{FOLLOW_LIMIT_S:g} s (it showed {shown[-1][1] if shown else 'nothing'})")
            else:
                break
        time.sleep(0.05)
    return worst


def run(args, webdriver):
    port, web_port = free_port(), free_port()
    log(f"starting scripts/demo --all-inputs (programs of {args.build}, ports {port} and {web_port})")
    demo = Demo(args.build, port, web_port)
    page = None
    followers = []
    try:
        try:
            demo.wait_started(args.start_timeout)
        except Failure as failure:
            print("\n".join(demo.output()[-40:]))
            raise Failure(f"the demo could not start: {failure}")
        log(f"demo runs in {demo.dir}")

        # The stale input: follows a node that is not on the bus; marked after its time-out,
        # which runs while the other checks go on.
        answer = demo.request(f"can/config/set/input/analog/{STALE_INPUT}", json.dumps({
            "designation": "Cellar temperature (node 30, off)", "node_nr": ABSENT_NODE, "nw_output": 1,
            "timeout": 1, "auto_unit": True, "unit": 0, "send_value_at_timeout": True,
            "mode_at_timeout": 0, "value_at_timeout": 0}))
        if json.loads(answer or "{}").get("status") != "ok":
            raise Failure(f"setting input analog {STALE_INPUT} answered {answer!r}")
        stale_from = time.monotonic()
        log(f"input analog {STALE_INPUT} now follows absent node {ABSENT_NODE}")

        # A wrong password: the page asks for the login again and says why.
        page = Page(webdriver, re.sub(r"password=\w+", "password=wrong", demo.url))
        wait_for("the login form after a refused login", lambda: page.js(
            "return !document.getElementById('login').hidden"
            " && document.getElementById('login-message').textContent"), 15)
        if page.js("return document.getElementById('connection').dataset.state") != "offline":
            raise Failure("after a refused login the page does not say it is not connected")
        message = page.js("return document.getElementById('login-message').textContent")
        log(f"a wrong password brings back the login form: {message!r}")

        page.driver.get(demo.url)  # only the fragment differs: the open page logs in again
        wait_for("page connected", lambda: page.js(
            "return document.getElementById('connection').dataset.state") == "connected", 15)
        if "password" in page.driver.current_url:
            raise Failure("the login stayed in the address bar")
        wait_for("all 64 + 64 inputs listed", lambda: page.js(
            "return [document.querySelectorAll('#inputs-analog .io').length,"
            " document.querySelectorAll('#inputs-digital .io').length]") == [64, 64], 20)
        wait_for("CAN service running", lambda: page.js(
            "const e = document.getElementById('service-can'); return e && e.dataset.state") == "running", 10)
        wait_for("node list with designations", lambda: page.js(
            "return [...document.querySelectorAll('#nodes td.designation')].map(e => e.textContent)"
            ".includes('Boiler room')"), 20)
        log("page loaded: connected, 64 analog and 64 digital inputs, CAN service running, node list")
        errors = severe(page.collect_console())
        if errors:
            raise Failure(f"console errors after loading: {errors}")
        log("no console errors")

        # An input's value follows what the CAN service publishes.
        follower = Follower(demo, f"inputs/can/analog/{FOLLOWED_INPUT}/value")
        followers.append(follower)
        worst = check_follows(page, follower, f"inputs-analog-{FOLLOWED_INPUT}", time.monotonic() + 0.3, 4)
        text = page.value("inputs-analog-1")[1]
        if not re.fullmatch(r"-?\d+\.\d °C", text):
            raise Failure(f"input analog 1 shows {text!r}, not a value in °C with one decimal")
        log(f"input analog {FOLLOWED_INPUT} followed 4 values, largest lag {worst:.2f} s "
            f"(analog 1 shows {text!r})")

        # Outputs: the page publishes on the source topics; the simulator receives the frames.
        page.js("const f = document.querySelector('#outputs-analog-1 form');"
                "f.querySelector('input').value = '31.5'; f.querySelector('select').value = '1';"
                "f.querySelector('select').dispatchEvent(new Event('change'));")
        page.driver.find_element("css selector", "#outputs-analog-1 button[name=set]").click()
        wait_for("the simulator receiving analog output 1 = 31.5 °C",
                 lambda: "ox-ctrlsim: received node 55 analog 1 = 315" in demo.file("ctrlsim.log"), 10)
        wait_for("the page showing the sent value", lambda: page.value("outputs-analog-1")[1] == "31.5 °C", 5)
        page.driver.find_element("css selector", "#outputs-digital-1 button[name=on]").click()
        wait_for("the simulator receiving digital output 1 on", lambda: re.search(
            r"ox-ctrlsim: received from node 55: digital outputs on: 1$", demo.file("ctrlsim.log"), re.M), 10)
        log("outputs: the simulator received analog 1 = 315 (31.5 °C) and digital 1 on")

        # The page's login writes only the outputs' sources.
        user, password = re.search(r"#user=([^&]+)&password=(\S+)", demo.url).groups()
        probe = Follower(demo, "can/config/reload")
        followers.append(probe)
        time.sleep(0.3)
        denied = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", user, "-P", password,
                                 "-t", "can/config/reload", "-m", '{"reload":true}'], capture_output=True, timeout=10)
        time.sleep(1.0)
        if denied.returncode != 0:
            raise Failure(f"the web view's login could not publish at all: {denied.stderr!r}")
        if probe.since(0):
            raise Failure("the web view's login could publish on can/config/reload")
        probe.stop()
        log(f"the broker dropped a publication of the web view's user ({user}) on can/config/reload")

        # Responsiveness with all inputs changing: the browser's script time per second.
        counter = Follower(demo, "inputs/can/+/+/value")
        followers.append(counter)
        page.driver.execute_cdp_cmd("Performance.enable", {})
        metrics = lambda: {m["name"]: m["value"] for m in
                           page.driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
        before, t0 = metrics(), time.monotonic()
        round_trips = []
        while time.monotonic() - t0 < 10:
            t = time.monotonic()
            page.js("return document.querySelectorAll('.io.stale').length")
            round_trips.append(time.monotonic() - t)
            time.sleep(0.25)
        after, elapsed = metrics(), time.monotonic() - t0
        counter.stop()
        messages = len(counter.since(t0))
        script = (after["ScriptDuration"] - before["ScriptDuration"]) / elapsed
        task = (after["TaskDuration"] - before["TaskDuration"]) / elapsed
        log(f"load: {messages / elapsed:.0f} input value messages/s; browser script time "
            f"{script * 1000:.1f} ms/s, all main-thread tasks {task * 1000:.1f} ms/s; "
            f"page round trip max {max(round_trips) * 1000:.0f} ms")
        print(f"WEB VIEW SCRIPT TIME: {script * 1000:.1f} ms per second with {messages / elapsed:.0f} "
              "input messages/s", flush=True)
        if script > SCRIPT_SECONDS_PER_SECOND_BOUND:
            raise Failure(f"the page spends {script * 1000:.0f} ms of each second in scripts")

        # Broker restart: the page reconnects and values come again.
        errors = severe(page.collect_console())
        if errors:
            raise Failure(f"console errors: {errors}")
        for f in followers:
            f.stop()
        restarted_at = time.monotonic()
        demo.process.send_signal(signal.SIGUSR1)
        wait_for("the demo restarting its broker",
                 lambda: any("the MQTT broker runs again" in line for line in demo.output()), 20)
        wait_for("page reconnected", lambda: page.js(
            "return document.getElementById('connection').dataset.state") == "connected", 15)
        follower = Follower(demo, f"inputs/can/analog/{FOLLOWED_INPUT}/value")
        followers.append(follower)
        worst = check_follows(page, follower, f"inputs-analog-{FOLLOWED_INPUT}", time.monotonic() + 0.3, 2)
        log(f"broker restart: page reconnected {time.monotonic() - restarted_at:.1f} s after the signal, "
            f"input analog {FOLLOWED_INPUT} follows again (largest lag {worst:.2f} s)")
        restart_errors = [e for e in severe(page.collect_console())
                          if not re.search(r"WebSocket connection to 'ws://127\.0\.0\.1:\d+/mqtt' failed",
                                           e.get("message", ""))]
        if restart_errors:
            raise Failure(f"console errors around the broker restart: {restart_errors}")

        # The stale input.
        remaining = max(0.0, stale_from + STALE_TIMEOUT_S + 25 - time.monotonic())
        wait_for(f"input analog {STALE_INPUT} marked stale", lambda: page.js(
            "const e = document.getElementById(arguments[0]);"
            "return e && e.classList.contains('stale')"
            " && getComputedStyle(e.querySelector('.badge')).visibility === 'visible'",
            f"inputs-analog-{STALE_INPUT}"), remaining, 0.25)
        log(f"input analog {STALE_INPUT} is marked stale, {time.monotonic() - stale_from:.0f} s after it "
            "lost its node")
        time.sleep(1.2)  # one more trend step for the picture
        page.driver.save_screenshot(args.screenshot)
        log(f"screenshot: {args.screenshot}")

        # A daemon state change: a reload makes the CAN service go configuring -> running.
        since_before = page.js("return Number(document.getElementById('service-can').dataset.since)")
        demo.publish("can/config/reload", '{"reload":true}')
        wait_for("can/state configuring then running on the page", lambda: page.js(
            "const e = document.getElementById('service-can');"
            "return Number(e.dataset.since) > arguments[0] && e.dataset.state === 'running'"
            " && e.dataset.history.endsWith('configuring running')", since_before), 15)
        log("reload: the page showed the CAN service configuring, then running")
        errors = [e for e in severe(page.collect_console())
                  if not re.search(r"WebSocket connection to 'ws://127\.0\.0\.1:\d+/mqtt' failed",
                                   e.get("message", ""))]
        if errors:
            raise Failure(f"console errors: {errors}")
    except Failure:
        if page:
            try:
                page.driver.save_screenshot(args.screenshot)
                log(f"screenshot at the failure: {args.screenshot}")
            except Exception:  # noqa: BLE001 - the failure itself matters more
                pass
            for _, entry in page.console:
                print(f"    console: {entry}")
        if demo.dir:
            for name in ("busgated.log", "mosquitto.log"):
                tail = demo.file(name).splitlines()[-15:]
                if tail:
                    print(f"--- last lines of {name}:\n" + "\n".join(tail))
        raise
    finally:
        for f in followers:
            f.stop()
        if page:
            page.quit()
        demo.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with the programs")
    parser.add_argument("--screenshot", help="where the page's picture goes (default: BUILD/web-view.png)")
    parser.add_argument("--start-timeout", type=float, default=120,
                        help="seconds the demo may take to start (default 120)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.screenshot = os.path.abspath(args.screenshot or os.path.join(args.build, "web-view.png"))

    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    try:
        from selenium import webdriver
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print(f"SKIP: missing {', '.join(missing)} (scripts/install-deps installs them)")
        return SKIP
    try:
        run(args, webdriver)
    except Failure as failure:
        print(f"FAIL: {failure}", flush=True)
        return 1
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
