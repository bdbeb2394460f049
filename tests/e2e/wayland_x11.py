#!/usr/bin/python3
"""Two real Ostrelo processes of one account against one local service: A on X11 (Xvfb), B on Wayland (a
headless sway, with the platform and clipboard path chosen by the program itself). B's window sits on
another workspace, unfocused and hidden, while texts are copied: with xclip on A and wl-copy on B, read
back with wl-paste on B and xclip on A.

sway refuses to run as root, so under root B's compositor, session, accessibility agent and program run
as "nobody" (its folders are given to that user); A runs as the caller, like in two_clients.py.

usage: wayland_x11.py --build BUILD_DIR [--work DIR] [--artifacts DIR]"""

import argparse
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Client, Failure, Harness, Service, log, main_guard, wait_until  # noqa: E402
from two_clients import clipboard_once, sign_in, sign_up  # noqa: E402

UNPRIVILEGED = "nobody"


def received(client):
    return client.app_log().count("[E2E] Clipboard received and decrypted")


def as_user_prefix():
    if os.geteuid() != 0:
        return []
    # Reading and passing any folder stays allowed, so a build tree under a closed folder is reachable.
    return ["setpriv", "--reuid=%s" % UNPRIVILEGED, "--regid=nogroup", "--clear-groups",
            "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


def give_to_user(path):
    if os.geteuid() != 0:
        return
    user = pwd.getpwnam(UNPRIVILEGED)
    for root, dirs, files in os.walk(path):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, user.pw_uid, user.pw_gid)


class WaylandClient(Client):
    """A client whose program runs on a headless sway of its own; its processes run as UNPRIVILEGED
    under root."""

    def __init__(self, harness, name, service):
        super().__init__(harness, name, service)
        self.socket = None
        self.sway = None
        give_to_user(self.root)

    def _spawn(self, args, env, log_name, **kwargs):
        return self.h.spawn(as_user_prefix() + args, env, log_name, **kwargs)

    def start_display(self, timeout=15, attempts=1):
        config = os.path.join(self.root, "sway.config")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1280x800\nxwayland disable\n")
        give_to_user(config)
        env = self.base_env()
        env.update(WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        self.sway = self._spawn(["sway", "-c", config], env, "%s-sway.log" % self.name)

        def socket_name():
            if self.sway.poll() is not None:
                raise Failure("sway for %s ended; see %s" % (self.name, self.sway.log_path))
            names = [os.path.basename(p) for p in glob.glob(os.path.join(self.runtime, "wayland-*"))
                     if not p.endswith(".lock")]
            return names[0] if names else None

        self.socket = wait_until("%s's sway socket" % self.name, socket_name, timeout)
        log("%s: Wayland display %s" % (self.name, self.socket))

    def base_env(self):
        env = super().base_env()
        env.pop("DISPLAY", None)
        if self.socket:
            env["WAYLAND_DISPLAY"] = self.socket
        return env

    def start_session(self, timeout=20):
        # The parent's spawn, as the user: the same session script as every client.
        spawn = self.h.spawn
        self.h.spawn = lambda args, env, log_name, **kw: spawn(as_user_prefix() + args, env, log_name, **kw)
        try:
            super().start_session(timeout)
        finally:
            self.h.spawn = spawn

    def app_env(self, extra=None):
        env = super().app_env(extra)
        env.pop("QT_QPA_PLATFORM", None)  # the program picks it
        return env

    def start_app(self, extra_env=None, timeout=60):
        exe = os.path.join(self.h.build, "bin", "ostrelo")
        self.app = self._spawn([exe], self.app_env(extra_env), "%s-app.log" % self.name)
        self.ask({"cmd": "wait_window", "timeout": timeout}, slack=timeout)
        log("%s: window up" % self.name)

    def swaymsg(self, *args):
        sockets = glob.glob(os.path.join(self.runtime, "sway-ipc.*.sock"))
        if not sockets:
            raise Failure("%s: no sway IPC socket" % self.name)
        env = self.base_env()
        env["SWAYSOCK"] = sockets[0]
        r = subprocess.run(as_user_prefix() + ["swaymsg", *args], env=env, capture_output=True, text=True,
                           timeout=10)
        if r.returncode != 0:
            raise Failure("%s: swaymsg %s failed: %s" % (self.name, " ".join(args), r.stdout + r.stderr))
        return r.stdout

    def screenshot(self, tag):
        return None  # no X display to grab

    def clip_set(self, text):
        if self.clip_owner is not None:
            self.h.stop(self.clip_owner, timeout=5)
        # --foreground: the owner stays this process, so the harness can stop it.
        self.clip_owner = self._spawn(["wl-copy", "--foreground"], self.base_env(), "%s-wl-copy.log" % self.name,
                                      stdin=subprocess.PIPE)
        self.clip_owner.stdin.write(text.encode())
        self.clip_owner.stdin.close()

    def clip_get(self):
        r = subprocess.run(as_user_prefix() + ["wl-paste", "--no-newline"], env=self.base_env(),
                           capture_output=True, timeout=5)
        return r.stdout.decode(errors="replace") if r.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work")
    parser.add_argument("--artifacts")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    artifacts = args.artifacts or os.path.join(build, "e2e-wayland-artifacts")
    shutil.rmtree(artifacts, ignore_errors=True)
    work = args.work or tempfile.mkdtemp(prefix="ostrelo-e2e-wayland-")
    h = Harness(build, work, artifacts)

    def run():
        service = Service(h, os.path.join(work, "service"))
        service.start()
        a, b = Client(h, "A", service), WaylandClient(h, "B", service)
        for c in (a, b):
            c.setup()
            c.start_app()
        b.wait_log(r"\[Clipboard\] Wayland session: clipboard through \w+_data_control_manager_v1", 10)
        email = "ada-%s@example.org" % uuid.uuid4().hex[:6]
        sign_up(a, service, email)
        sign_in(b, email)
        for c in (a, b):
            c.find(name="Syncing", timeout=40)
        # B's window leaves the screen: another workspace, where nothing has focus.
        b.swaymsg("workspace", "2")
        log("B: window on another workspace")
        # Each copy is decrypted once on each side: the sender's message (its own echo on the sender); the
        # receiver does not send it back.
        base = {c.name: received(c) for c in (a, b)}
        copies = 0
        for src, dst in ((a, b), (b, a), (a, b)):
            for text in ("from %s %s" % (src.name, uuid.uuid4().hex[:8]),
                         "Grüße aus %s ✓\nzweite Zeile %s" % (src.name, uuid.uuid4().hex[:6])):
                seconds = clipboard_once(src, dst, text, timeout=20)
                log("clipboard %s -> %s in %.0f ms" % (src.name, dst.name, seconds * 1000))
                copies += 1
                wait_until("both sides decrypting copy %d" % copies,
                           lambda: all(received(c) >= base[c.name] + copies for c in (a, b)), 20,
                           interval=0.1)
        log("passed")

    try:
        main_guard(run, h)
    finally:
        h.close()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
