"""Processes for the end-to-end tests and benchmarks: one local service and any number of Ostrelo clients,
each with its own HOME, runtime folder, Xvfb display, D-Bus session (unlocked gnome-keyring, accessibility
bus) and AT-SPI agent. Every process is started in its own process group, gets SIGTERM when this process
dies, and is stopped by Harness.close(); every wait is bounded."""

import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's python3 has pyatspi; another one earlier on PATH may not
T0 = time.monotonic()

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def log(msg):
    print("[%6.1fs] %s" % (time.monotonic() - T0, msg), flush=True)


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, timeout, interval=0.1):
    """Polls predicate until it returns a true value (returned), raising Failure after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Harness:
    def __init__(self, build, work, artifacts):
        self.build = build
        self.work = work
        self.artifacts = artifacts
        self.procs = []
        self.clients = []
        os.makedirs(work, exist_ok=True)
        os.makedirs(artifacts, exist_ok=True)
        # ASan/UBSan options the test environment gives (the program is a sanitizer build under CTest).
        self.sanitizer_env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}

    def spawn(self, args, env, log_name, stdin=None, stdout=None, cwd=None, pass_fds=()):
        log_path = os.path.join(self.artifacts, log_name)
        out = open(log_path, "ab")
        proc = subprocess.Popen(args, env=env, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                stdout=stdout if stdout is not None else out, stderr=out, cwd=cwd,
                                start_new_session=True, preexec_fn=_die_with_parent, pass_fds=pass_fds)
        proc.log_path = log_path
        proc.name = log_name
        self.procs.append(proc)
        return proc

    def stop(self, proc, timeout=10):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                log("%s did not end on SIGTERM within %d s; killing it" % (proc.name, timeout))
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(5)
        else:
            try:  # the group may still hold children of an ended leader
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if proc in self.procs:
            self.procs.remove(proc)

    def close(self):
        for client in reversed(self.clients):
            client.close_agent()
        for proc in reversed(list(self.procs)):
            try:
                self.stop(proc, timeout=5)
            except Exception as exc:  # noqa: BLE001 - teardown goes on
                log("teardown of %s: %s" % (proc.name, exc))

    def save_state(self, tag):
        for client in self.clients:
            client.screenshot(tag)
            try:
                nodes = client.dump() if client.agent and client.agent.poll() is None else []
            except Failure:
                nodes = []
            with open(os.path.join(self.artifacts, "%s-%s-tree.txt" % (client.name, tag)), "w") as f:
                for n in nodes:
                    f.write("  " * n.get("depth", 0) + json.dumps({k: v for k, v in n.items() if k != "depth"},
                                                                  ensure_ascii=False) + "\n")

    def screenshots(self, tag):
        for client in self.clients:
            client.screenshot(tag)


class Service:
    def __init__(self, harness, data_dir):
        self.h = harness
        self.data = data_dir
        self.exe = os.path.join(harness.build, "service", "ostrelo-service")
        self.port = free_port()
        self.mqtt_port = free_port()
        self.proc = None
        self.info = None

    def start(self, timeout=30):
        info_file = os.path.join(self.data, "service.json")
        if os.path.exists(info_file):
            os.remove(info_file)
        env = dict(os.environ)
        env.update(self.h.sanitizer_env)
        # Fixed ports, so a restart is found at the same address by the running clients.
        self.proc = self.h.spawn([self.exe, "--data", self.data, "--port", str(self.port),
                                  "--mqtt-port", str(self.mqtt_port)], env, "service.log")

        def ready():
            if self.proc.poll() is not None:
                raise Failure("ostrelo-service ended with %s; see %s" % (self.proc.returncode, self.proc.log_path))
            return os.path.exists(info_file)

        wait_until("the service's service.json", ready, timeout)
        with open(info_file) as f:
            self.info = json.load(f)
        log("service up at %s (mqtt port %d)" % (self.info["api"], self.mqtt_port))

    def stop(self):
        self.h.stop(self.proc, timeout=15)
        self.proc = None

    def code_for(self, email, timeout=15):
        def fetch():
            r = subprocess.run([self.exe, "codes", "--data", self.data, email], capture_output=True, text=True,
                               timeout=10)
            if r.returncode == 0 and r.stdout.strip():
                return r.stdout.split()[0]
            return None

        return wait_until("an e-mail code for %s" % email, fetch, timeout, interval=0.3)


class Client:
    def __init__(self, harness, name, service):
        self.h = harness
        self.name = name
        self.service = service
        self.root = os.path.join(harness.work, name)
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o700)
        self.display = None
        self.bus = None
        self.app = None
        self.agent = None
        self.clip_owner = None
        harness.clients.append(self)

    # --- set-up ----------------------------------------------------------------------------------------
    def start_display(self, timeout=15, attempts=3):
        # Xvfb picks a free display itself; two starting at once can race for one, so try again.
        for attempt in range(attempts):
            try:
                return self._start_display(timeout)
            except Failure as exc:
                if attempt + 1 == attempts:
                    raise
                log("%s; trying again" % exc)

    def _start_display(self, timeout):
        r, w = os.pipe()
        proc = self.h.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                             "-noreset"], dict(os.environ), "%s-xvfb.log" % self.name, pass_fds=(w,))
        os.close(w)
        # Xvfb writes the number and then a newline, and ends if the pipe is closed in between.
        data = b""
        deadline = time.monotonic() + timeout
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(r, 64) if ready else b""
            if not chunk:
                break
            data += chunk
        number = data.decode().strip()
        os.close(r)
        if not number or proc.poll() is not None:
            raise Failure("Xvfb for %s did not report a display within %d s" % (self.name, timeout))
        self.display = ":" + number
        log("%s: display %s" % (self.name, self.display))

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "QT_", "WAYLAND", "DISPLAY", "OSTRELO_"))}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, DISPLAY=self.display, LANG="C.UTF-8",
                   LC_ALL="C.UTF-8")
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    def start_session(self, timeout=20):
        addr_file = os.path.join(self.root, "bus-address")
        if os.path.exists(addr_file):
            os.remove(addr_file)
        script = r'''
set -e
printf "ostrelo-e2e" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
has_owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true
}
for _ in $(seq 1 100); do has_owner org.freedesktop.secrets && break; sleep 0.1; done
/usr/libexec/at-spi-bus-launcher --launch-immediately &
for _ in $(seq 1 100); do has_owner org.a11y.Bus && break; sleep 0.1; done
printf "%s" "$DBUS_SESSION_BUS_ADDRESS" > "$1.tmp"
mv "$1.tmp" "$1"
wait
'''
        self.h.spawn(["dbus-run-session", "--", "bash", "-c", script, "session", addr_file], self.base_env(),
                     "%s-session.log" % self.name)
        wait_until("%s's D-Bus session" % self.name, lambda: os.path.exists(addr_file), timeout)
        with open(addr_file) as f:
            self.bus = f.read().strip()
        self.agent = self.h.spawn([SYSTEM_PYTHON, os.path.join(HERE, "atspi_agent.py")], self.base_env(),
                                  "%s-agent.log" % self.name, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ask({"cmd": "ping"})

    def setup(self):
        self.start_display()
        self.start_session()

    def app_env(self, extra=None):
        env = self.base_env()
        env.update(self.h.sanitizer_env)
        env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   OSTRELO_API_BASE_URL=self.service.info["api"], OSTRELO_CA_FILE=self.service.info["ca_file"])
        if extra:
            env.update(extra)
        return env

    def start_app(self, extra_env=None, timeout=60):
        exe = os.path.join(self.h.build, "bin", "ostrelo")
        self.app = self.h.spawn([exe], self.app_env(extra_env), "%s-app.log" % self.name)
        self.ask({"cmd": "wait_window", "timeout": timeout}, slack=timeout)
        log("%s: window up" % self.name)

    def stop_app(self):
        if self.app:
            self.h.stop(self.app, timeout=15)
            self.app = None

    def close_agent(self):
        if self.agent and self.agent.poll() is None:
            try:
                self.agent.stdin.close()
            except OSError:
                pass

    # --- reading and driving ---------------------------------------------------------------------------
    def ask(self, cmd, slack=20):
        """One agent command; raises Failure (with screenshots) when it fails."""
        if self.app is not None and self.app.poll() is not None:
            self.h.screenshots("app-ended")
            raise Failure("%s: the program ended with status %s; see %s" % (self.name, self.app.returncode,
                                                                            self.app.log_path))
        self.agent.stdin.write((json.dumps(cmd) + "\n").encode())
        self.agent.stdin.flush()
        limit = float(cmd.get("timeout", 10)) + slack
        ready, _, _ = select.select([self.agent.stdout], [], [], limit)
        if not ready:
            self.h.screenshots("agent-stuck")
            raise Failure("%s: the accessibility agent gave no answer to %s within %.0f s (window frozen?)"
                          % (self.name, json.dumps(cmd), limit))
        line = self.agent.stdout.readline()
        if not line:
            raise Failure("%s: the accessibility agent ended; see %s" % (self.name, self.agent.log_path))
        reply = json.loads(line)
        if not reply.get("ok"):
            self.h.screenshots("failure")
            raise Failure("%s: %s failed: %s" % (self.name, cmd.get("cmd"), reply.get("error")))
        return reply

    def find(self, timeout=10, **query):
        return self.ask(dict(query, cmd="find", timeout=timeout))["node"]

    def find_all(self, timeout=0, **query):
        return self.ask(dict(query, cmd="find_all", timeout=timeout))["nodes"]

    def click(self, timeout=10, **query):
        return self.ask(dict(query, cmd="click", timeout=timeout))

    def set_text(self, label, value, timeout=10):
        self.ask({"cmd": "set_text", "label": label, "role": ["text", "entry", "password text"],
                  "value": value, "timeout": timeout})

    def alert(self, timeout=10, **query):
        return self.ask(dict(query, cmd="alert", timeout=timeout))

    def answer(self, title, button="OK", timeout=10):
        self.ask({"cmd": "answer_alert", "name": title, "button": button, "timeout": timeout})

    def absent(self, timeout=10, **query):
        self.ask(dict(query, cmd="absent", timeout=timeout))

    def dump(self):
        return self.ask({"cmd": "dump"})["nodes"]

    def screenshot(self, tag):
        if not self.display:
            return None
        path = os.path.join(self.h.artifacts, "%s-%s.png" % (self.name, tag))
        try:
            subprocess.run(["import", "-display", self.display, "-window", "root", path], timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.base_env())
            log("screenshot %s" % path)
        except Exception as exc:  # noqa: BLE001
            log("screenshot of %s failed: %s" % (self.name, exc))
        return path

    def app_log(self):
        if not self.app:
            return ""
        with open(self.app.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout, start=0):
        rx = re.compile(pattern)
        return wait_until("%s printing /%s/" % (self.name, pattern),
                          lambda: rx.search(self.app_log(), start), timeout, interval=0.2)

    # --- clipboard (xclip on this client's display) ----------------------------------------------------
    def clip_set(self, text):
        if self.clip_owner is not None:
            self.h.stop(self.clip_owner, timeout=5)
        self.clip_owner = self.h.spawn(["xclip", "-selection", "clipboard", "-i", "-quiet"], self.base_env(),
                                       "%s-xclip.log" % self.name, stdin=subprocess.PIPE)
        self.clip_owner.stdin.write(text.encode())
        self.clip_owner.stdin.close()

    def clip_get(self):
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.base_env(), capture_output=True,
                           timeout=5)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None

    # --- pointer (xdotool on this client's display) ----------------------------------------------------
    def window_shot(self, path):
        """Saves the main window alone (not the whole display) as a PNG file."""
        window = self.xdotool("search", "--onlyvisible", "--name", "^Ostrelo v").split()[0]
        subprocess.run(["import", "-display", self.display, "-window", window, path], timeout=20, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.base_env())
        log("window of %s saved as %s" % (self.name, path))

    def xdotool(self, *args):
        try:
            r = subprocess.run(["xdotool", *args], env=self.base_env(), capture_output=True, text=True,
                               timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("%s: xdotool %s did not end within 10 s" % (self.name, " ".join(args))) from None
        if r.returncode != 0:
            raise Failure("%s: xdotool %s failed: %s" % (self.name, " ".join(args), r.stderr.strip()))
        return r.stdout.strip()

    def visible_windows(self):
        """Ids of the program's mapped windows on this display (popup menus included)."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.app.pid)],
                           env=self.base_env(), capture_output=True, text=True, timeout=10)
        return set(r.stdout.split())

    def click_at(self, node, button=1):
        e = node["extents"]
        x, y = e["x"] + e["width"] // 2, e["y"] + e["height"] // 2
        # No --sync: it waits for a motion event, which never comes when the pointer is already there.
        self.xdotool("mousemove", str(x), str(y), "click", str(button))


def main_guard(run, harness=None):
    """Runs run() and tears everything down on any exit, SIGTERM (CTest's time-out) included. On a failure
    the screens and the accessible trees of every client are saved into the artifacts folder."""

    def on_signal(signum, _frame):
        raise SystemExit("ended by signal %d" % signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        run()
    except Failure as exc:
        log("FAILED: %s" % exc)
        if harness is not None:
            harness.save_state("failed")
            log("logs, screenshots and accessible trees: %s" % harness.artifacts)
        sys.exit(1)
