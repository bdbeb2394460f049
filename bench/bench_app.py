#!/usr/bin/python3
"""Benchmarks of the real program (bin/ostrelo), printed and never asserted.

usage: bench_app.py --build BUILD_DIR latency [copies, default 30]
       bench_app.py --build BUILD_DIR stall [seconds, default 60]
       bench_app.py --build BUILD_DIR idle [seconds, default 30]
       bench_app.py --build BUILD_DIR offline [seconds, default 60]

latency: two devices of one account (A and B, each with its own Xvfb display, HOME, D-Bus session and
keyring) against a private local service. A text is copied with xclip on A's display; the time until B's
display hands out the same text (xclip -o polled every few milliseconds) is one sample. Copies are 1.0-1.5 s
apart at random. Prints the median, p95 and maximum.

stall: one signed-in window started with OSTRELO_STALL_PROBE, whose 10 ms GUI-thread timer reports the
longest gap between its ticks for every second. First with the service healthy (the reference), then, in the
same window, with the service stopped (broker gone) and its HTTPS port held by a socket that accepts
connections and never answers. Prints the longest gap and the number of seconds with a gap above 100 ms
for each phase.

idle: one signed-in window left alone (started without the accessibility bridge, which the other modes
need for reading the window), its MQTT session up. Over the given time it samples every thread's context
switches (/proc/<pid>/task/*/status) and its run time to the nanosecond (/proc/<pid>/task/*/schedstat)
every 100 ms (a thread that starts and ends between two samples is missed), and reads the CPU time of the
whole process in clock ticks (/proc/<pid>/stat, ended threads included, but counted in 10 ms ticks, so
a few short wake-ups a second show up as noise). Prints CPU ms per minute, wake-ups (context switches)
per second, threads and resident memory; then the same for the reference, an empty Qt window with a 500 ms
timer (bench_idle_reference) on the same display for as long, and the client's figures against it.

offline: the idle measurement of one signed-in window, first with its service up (the reference), then in the
same window with the service stopped (the broker gone, its port refusing connections), twice for as long:
the first window holds most reconnection attempts, whose waits grow 1, 2, 4 … 60 s. Prints all three and
the stopped windows against the reference: waiting for the broker must cost no more than idling.

All use the end-to-end harness (tests/e2e/harness.py); build the program in a release tree first (README).
"""

import argparse
import os
import random
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Client, Failure, Harness, Service, log, main_guard, wait_until  # noqa: E402
from two_clients import sign_in, sign_up  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def copy_latency(a, b, copies):
    samples = []
    for i in range(copies):
        text = "bench %d %s" % (i, uuid.uuid4().hex)
        start = time.monotonic()
        a.clip_set(text)
        deadline = start + 10
        while b.clip_get() != text:
            if time.monotonic() > deadline:
                raise Failure("copy %d did not arrive on B within 10 s" % i)
            time.sleep(0.002)
        samples.append((time.monotonic() - start) * 1000)
        time.sleep(random.uniform(1.0, 1.5))
    return samples


def bench_latency(h, copies):
    service = Service(h, os.path.join(h.work, "service"))
    service.start()
    a, b = Client(h, "A", service), Client(h, "B", service)
    for c in (a, b):
        c.setup()
        c.start_app()
    email = "bench-%s@example.org" % uuid.uuid4().hex[:6]
    sign_up(a, service, email)
    sign_in(b, email)
    for c in (a, b):
        c.find(name="Syncing", timeout=60)
    copy_latency(a, b, 3)  # warm-up, not counted
    samples = copy_latency(a, b, copies)
    print("clipboard latency A -> B, two real app processes, %d copies: median %.0f ms, p95 %.0f ms, "
          "min %.0f ms, max %.0f ms (target: median < 300 ms, p95 < 400 ms)"
          % (len(samples), statistics.median(samples), percentile(samples, 95), min(samples), max(samples)),
          flush=True)


class SilentServer:
    """Accepts connections on a port and never answers (keeps them open until closed)."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.held = []
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.running = False
        self.sock.close()
        for c in self.held:
            c.close()


def probe_lines(path):
    rows = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    rows.append((int(parts[0]), float(parts[1]), int(parts[2])))
    except FileNotFoundError:
        pass
    return rows


def measure(path, seconds):
    start_row = len(probe_lines(path))
    time.sleep(seconds)  # the window runs on its own; the probe reports every second
    rows = probe_lines(path)[start_row:]
    if not rows:
        raise Failure("the stall probe wrote nothing (configure the tree with -DOSTRELO_STALL_PROBE=ON)")
    return rows


def report(phase, rows):
    gaps = [r[1] for r in rows]
    worst = max(rows, key=lambda r: r[1])
    print("event-loop stall, %s: %d s measured, longest gap %.1f ms (at second %d), seconds with a gap "
          "above 100 ms: %d, median of the per-second longest gaps %.1f ms (target: no gap above 100 ms)"
          % (phase, len(rows), worst[1], worst[0], sum(1 for g in gaps if g > 100), statistics.median(gaps)),
          flush=True)


def signed_up_client(h, prefix):
    """A private service and device A with its window up, signed up as a new account; returns both."""
    service = Service(h, os.path.join(h.work, "service"))
    service.start()
    a = Client(h, "A", service)
    a.setup()
    a.start_app()
    sign_up(a, service, "%s-%s@example.org" % (prefix, uuid.uuid4().hex[:6]))
    return service, a


def bench_stall(h, seconds):
    service, a = signed_up_client(h, "stall")
    a.stop_app()
    probe = os.path.join(h.work, "stall-probe.txt")
    a.start_app({"OSTRELO_STALL_PROBE": probe})
    a.find(name="Syncing", timeout=60)
    wait_until("the stall probe's first line", lambda: probe_lines(probe), 10)
    report("service healthy (reference)", measure(probe, seconds))

    service.stop()
    silent = SilentServer(service.port)
    try:
        log("service stopped; its port %d accepts and never answers" % service.port)
        report("service silent, broker gone", measure(probe, seconds))
        a.find(name="Not connected", timeout=10)
    finally:
        silent.close()


def thread_switches(pid):
    """{tid: (name, context switches so far, CPU nanoseconds so far)}"""
    counts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                total = 0
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run_ns = int(f.read().split()[0])
            counts[tid] = (name, total, run_ns)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return counts


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime of the whole thread group


def status_value(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    return "?"


def mqtt_established(pid, port):
    """True when the process holds an established TCP connection to 127.0.0.1:port."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    remote = "0100007F:%04X" % port
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[2] == remote and parts[3] == "01" and parts[9] in inodes:
                return True
    return False


def measure_idle(pid, seconds):
    """Samples one process left alone for `seconds`; returns its figures as a dict."""
    hz = os.sysconf("SC_CLK_TCK")
    last = thread_switches(pid)
    by_name = {}
    cpu_by_name = {}
    ticks0 = cpu_ticks(pid)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(0.1)
        now = thread_switches(pid)
        for tid, (name, count, run_ns) in now.items():
            # A new thread: everything since it started.
            before = last.get(tid, (name, 0, 0))
            by_name[name] = by_name.get(name, 0) + count - before[1]
            cpu_by_name[name] = cpu_by_name.get(name, 0) + run_ns - before[2]
        last = now
    elapsed = time.monotonic() - start
    per_minute = 60.0 / elapsed
    return {
        "cpu": sum(cpu_by_name.values()) / 1e6 * per_minute,
        "ticks": (cpu_ticks(pid) - ticks0) * 1000.0 / hz * per_minute,
        "wakeups": sum(by_name.values()) / elapsed,
        "wakeups_by_name": {name: n / elapsed for name, n in by_name.items() if n},
        "cpu_by_name": {name: t / 1e6 * per_minute for name, t in cpu_by_name.items() if t},
        "threads": status_value(pid, "Threads"),
        "rss": status_value(pid, "VmRSS"),
        "seconds": elapsed,
    }


def idle_window(h, prefix):
    """A signed-up account's window started again without the accessibility bridge, its MQTT session up and
    its start-up work settled; returns the service, the client, the process and its environment."""
    service, a = signed_up_client(h, prefix)
    a.find(name="Syncing", timeout=60)
    a.stop_app()
    env = a.app_env()
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    app = h.spawn([os.path.join(h.build, "bin", "ostrelo")], env, "A-%s-app.log" % prefix)
    try:
        wait_until("the MQTT session of the idle window", lambda: mqtt_established(app.pid, service.mqtt_port), 60)
        time.sleep(15)  # start-up work (device list, news, presence exchange) settles
    except BaseException:
        h.stop(app, timeout=15)
        raise
    return service, a, app, env


def print_idle(label, figures):
    print("%s, %.0f s measured: %.1f ms CPU per minute, %.1f wake-ups (context switches) per second, %s threads, "
          "%s kB resident" % (label, figures["seconds"], figures["cpu"], figures["wakeups"], figures["threads"],
                              figures["rss"]), flush=True)
    print("  the same CPU time in clock ticks of the whole process (ended threads included): %.0f ms per minute"
          % figures["ticks"], flush=True)
    for title, key, fmt in (("wake-ups per second", "wakeups_by_name", "%s %.2f"),
                            ("CPU ms per minute", "cpu_by_name", "%s %.1f")):
        print("  %s by thread name: %s" % (title, ", ".join(
            fmt % kv for kv in sorted(figures[key].items(), key=lambda kv: -kv[1]))), flush=True)


def ratio(a, b):
    return "%.2fx" % (a / b) if b > 0 else "n/a"


def bench_offline(h, seconds):
    service, a, app, env = idle_window(h, "offline")
    try:
        online = measure_idle(app.pid, seconds)
        if not mqtt_established(app.pid, service.mqtt_port):
            raise Failure("the MQTT session ended during the measurement")
        service.stop()
        log("service stopped: the broker is gone and its port refuses connections")
        time.sleep(2)  # the drop and the first attempt right after it
        # The waits between attempts grow 1, 2, 4 … 60 s: the first window holds most attempts.
        first = measure_idle(app.pid, seconds)
        later = measure_idle(app.pid, seconds)
    finally:
        h.stop(app, timeout=15)
    print_idle("signed-in window, service up (the reference)", online)
    print_idle("the same window, broker and service stopped, first window", first)
    print_idle("the same window, broker and service stopped, next window", later)
    for label, figures in (("first", first), ("next", later)):
        print("broker stopped (%s window) against up: CPU %s, wake-ups %s (target: CPU <= 1.0x)"
              % (label, ratio(figures["cpu"], online["cpu"]), ratio(figures["wakeups"], online["wakeups"])),
              flush=True)


def bench_idle(h, seconds):
    reference_exe = os.path.join(h.build, "bench", "bench_idle_reference")
    if not os.path.exists(reference_exe):
        raise Failure("%s is missing: build the bench tree whole (cmake --build build/bench)" % reference_exe)
    service, a, app, env = idle_window(h, "idle")
    try:
        client = measure_idle(app.pid, seconds)
        if not mqtt_established(app.pid, service.mqtt_port):
            raise Failure("the MQTT session ended during the measurement")
    finally:
        h.stop(app, timeout=15)
    # The reference on the same display, for as long.
    reference = h.spawn([reference_exe], env, "idle-reference.log")
    try:
        time.sleep(3)
        floor = measure_idle(reference.pid, seconds)
    finally:
        h.stop(reference, timeout=15)

    print_idle("idle signed-in client (target: <= 30 ms CPU a minute, <= 5 wake-ups a second)", client)
    print("reference (an empty Qt window with a 500 ms timer, the clipboard poll's interval, same display): "
          "%.1f ms CPU per minute, %.1f wake-ups per second, %s kB resident"
          % (floor["cpu"], floor["wakeups"], floor["rss"]), flush=True)
    print("client against the reference: CPU %s, wake-ups %s"
          % (ratio(client["cpu"], floor["cpu"]), ratio(client["wakeups"], floor["wakeups"])), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("what", choices=["latency", "stall", "idle", "offline"])
    parser.add_argument("count", nargs="?", type=int)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="ostrelo-bench-")
    h = Harness(build, work, os.path.join(work, "artifacts"))

    def run():
        if args.what == "latency":
            bench_latency(h, args.count or 30)
        elif args.what == "idle":
            bench_idle(h, args.count or 30)
        elif args.what == "offline":
            bench_offline(h, args.count or 60)
        else:
            bench_stall(h, args.count or 60)

    try:
        main_guard(run, h)
    finally:
        h.close()
        if os.environ.get("OSTRELO_BENCH_KEEP"):
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
