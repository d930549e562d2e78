#!/usr/bin/env python3
"""Acceptance test of the demo: the demo's world with the unchanged `vornvpn` on a virtual X
server, driven by clicks (xdotool) as a user would. The locations list fills with latencies
(the live nodes were probed), connecting reaches connected and curl in the namespace gets the
demo page through tunnel and node, a private message gets support's answer by push (the room
reports it read), and the teardown leaves no process, namespace or /etc/netns entry.

Exit status 77 (skipped) when not root or without Xvfb, xdotool or the binaries.
With --screenshots DIR the three demo pictures are saved there.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo as demo_world  # noqa: E402

SKIP = 77

OWN_VAR_LIB = os.path.join(demo_world.SOURCE, "clients", "tests", "process", "own_var_lib.sh")

# Where things are in the 390 x 760 window (the real screens' layout).
SUPPORT_BUTTON = (38, 32)
CONNECT_BUTTON = (195, 377)
LOCATION_PILL = (195, 625)
LOCATIONS_CLOSE = (24, 28)
CHAT_BACK = (28, 28)
PRIVATE_TILE = (195, 310)
COMPOSER = (190, 732)


class Demo(demo_world.Demo):
    """The demo's world, with the application in a mount namespace of its own whose /var/lib
    is the machine's but for vornvpn: the provider it starts keeps its state in a directory of
    the test's, never in the machine's /var/lib/vornvpn, whose lock an installed VornVPN or
    another clone's suite may hold."""

    def app_command(self):
        spare = os.path.join(self.work, "var-lib")
        os.makedirs(spare, exist_ok=True)
        return self.inside(self.ns, "unshare", "--mount", "--propagation", "private", "sh", "-ec",
                           'sh "$1" "$2"\nexec "$0"', self.binary("app", "vornvpn"), OWN_VAR_LIB, spare)


def wait(condition, limit, step=0.25):
    deadline = time.time() + limit
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print("ok: " + what, flush=True)
        else:
            self.failed += 1
            print("FAILED: " + what, flush=True)
        return ok


def node_handshakes(node):
    for line in node.command("stats"):
        if line.startswith("STATS"):
            fields = dict(w.split("=") for w in line.split()[1:])
            return int(fields["handshakes"])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: needs root (namespaces, TUN)")
        return SKIP
    for tool in ("Xvfb", "xdotool", "ffmpeg", "curl"):
        if shutil.which(tool) is None:
            print("skipped: %s is missing" % tool)
            return SKIP
    for parts in (("app", "vornvpn"), ("app", "vornvpn-tunnel")):
        if not os.path.exists(os.path.join(args.build_dir, *parts)):
            print("skipped: %s is not built" % "/".join(parts))
            return SKIP
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(name, None)
    # Sanitizer builds: the application's own leaks are the unit tests' business.
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    tunnel = os.path.join(os.path.abspath(args.build_dir), "app", "vornvpn-tunnel")
    work = os.path.join(os.path.abspath(args.build_dir), "demo-test-%d" % os.getpid())
    d = Demo(args.build_dir, work_dir=work)
    c = Checks()
    shots = args.screenshots
    if shots:
        os.makedirs(shots, exist_ok=True)
    pids = []
    try:
        d.start()
        c.check(d.own_display, "without a display the demo runs its own X server")
        if not c.check(wait(lambda: d.window_geometry() is not None, 40), "the window shows"):
            return 1
        if not c.check(wait(d.asked_for_configuration, 60), "the application asks for its configuration"):
            return 1
        time.sleep(2)  # the answer reaches the home screen

        # Locations: the live nodes are probed and the list shows their latencies.
        d.click(*LOCATION_PILL)
        live = [code for _, code, _, _, delay in demo_world.NODES if delay is not None]
        c.check(wait(lambda: all(node_handshakes(d.nodes[code]) > 0 for code in live), 30),
                "the locations list probes every live node")
        time.sleep(2)
        if shots:
            d.screenshot(os.path.join(shots, "demo-locations.png"))
        d.click(*LOCATIONS_CLOSE)
        time.sleep(1)

        # Connect: the tunnel comes up and the demo page answers through it.
        c.check(subprocess.run(d.inside(d.ns, "curl", "-s", "--max-time", "3", "http://%s/" % demo_world.DEMO_PAGE_HOST),
                               stdout=subprocess.PIPE).returncode != 0,
                "before connecting the demo page cannot be reached")
        d.click(*CONNECT_BUTTON)
        connected = c.check(wait(d.connected, 60), "connect reaches connected (default route on the tunnel)")
        if connected:
            running = subprocess.run(["pgrep", "-f", tunnel], stdout=subprocess.PIPE).stdout.decode().split()
            own = len(running) == 1 and os.stat("/proc/%s/root/var/lib" % running[0]).st_dev != os.stat("/var/lib").st_dev
            c.check(own, "the provider keeps its state in a /var/lib of the test's own, not the machine's")
            # The route comes with the provider's settings, before it has finished applying
            # them: the page is asked for until it comes, each try with a limit of its own.
            tries = []

            def page_served():
                page = subprocess.run(d.inside(d.ns, "curl", "-sS", "--max-time", "15",
                                               "http://%s/" % demo_world.DEMO_PAGE_HOST),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                tries.append("exit %d %s" % (page.returncode, page.stderr.decode(errors="replace").strip()))
                return b"through the VornVPN tunnel" in page.stdout

            if not c.check(wait(page_served, 60, step=1), "curl in the namespace gets the demo page"):
                print("waited 60 s for the demo page; curl said: %s" % "; ".join(tries[-3:]), flush=True)
            time.sleep(2)
            if shots:
                d.screenshot(os.path.join(shots, "demo-home-connected.png"))

        # Support: a private message gets the support answer by push.
        d.click(*SUPPORT_BUTTON)
        time.sleep(2)
        d.click(*PRIVATE_TILE)
        time.sleep(2)
        d.click(*COMPOSER)
        d.xdotool("type", "--delay", "20", "Hello, my connection drops every few minutes.")
        d.xdotool("key", "ctrl+Return")
        room = "private:" + d.device_id

        def answered():
            lines = d.api.command("chat-messages " + room)
            mine = [l for l in lines if " sender=you " in l]
            answers = [l for l in lines if " sender=ava " in l and "reply_to=0" not in l]
            return mine and answers

        c.check(wait(answered, 20), "the private message reached support, which answered it")
        newest = next((l.split()[1].split("=")[1] for l in d.api.command("chat-messages " + room)
                       if l.startswith("MESSAGE")), None)
        c.check(wait(lambda: d.api.command("chat-unread %s %s" % (d.device_id, room))[0]
                     == "UNREAD n=0 last_read=%s" % newest, 15),
                "the answer reached the open room by push (read at once)")
        time.sleep(1)
        if shots:
            d.screenshot(os.path.join(shots, "demo-room-private.png"))
        pids = [p.proc.pid for p in d.peers] + [d.app.pid]
    finally:
        d.stop()
    # Teardown: nothing of the demo is left.
    names = demo_world.run(["ip", "netns", "list"], check=False)
    c.check(d.ns not in names and d.nodes_ns not in names, "the namespaces are gone")
    c.check(not os.path.exists(d.etc), "the /etc/netns entry is gone")
    c.check(all(not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z"
                for pid in pids), "every process of the demo has ended")
    provider = subprocess.run(["pgrep", "-f", tunnel], stdout=subprocess.PIPE).stdout.split()
    c.check(not provider, "no tunnel provider is left")
    shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
