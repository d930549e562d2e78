#!/usr/bin/env python3
"""The VornVPN demo: the production `vornvpn` against the test servers, in a network
namespace of its own.

Everything the application talks to is made here, inside namespaces this program creates:
the test DNS server at the service's default resolver address answers the built-in API host,
the test API server serves it on port 443 with a seeded support chat, the HTTPS test server
answers the update lookup, and test nodes in five countries wait beyond a veth pair with a
demo web page behind them. `ip netns exec` lays a resolv.conf and a trust store holding only
the demo CA over /etc for the application. Nothing outside the namespaces changes; Ctrl-C or
closing the window removes every process, both namespaces and the /etc/netns entry.

Used by scripts/run (which builds first) and by the demo's acceptance test (as a module).
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

API_ADDRESS = "10.99.0.1"
RESOLVER = "8.8.8.8"  # the service's default resolver
LINK_APP = "10.200.0.1"
LINK_NODES = "10.200.0.2"
DEMO_PAGE_HOST = "demo.vorn.test"
DEMO_PAGE_ADDRESS = "198.51.100.80"
NODE_AUTH = "demo-node-auth-7f3a"
SUPPORT_DEVICE = "demo-support-desk"
SUPPORT_ANSWER = ("Hi, this is VornVPN support. Thanks for your message: we usually answer within "
                  "a few minutes. Meanwhile, the **diagnostic log** button above helps us a lot.")

# (country code, code, name, address, handshake delay in ms; None: silent)
NODES = [
    ("jp", "JP1", "Tokyo 1", "10.200.0.11", 10),
    ("sg", "SG1", "Singapore 1", "10.200.0.12", 60),
    ("us", "US1", "Los Angeles 1", "10.200.0.13", 180),
    ("de", "DE1", "Frankfurt 1", "10.200.0.14", 400),
    ("gb", "GB1", "London 1", "10.200.0.15", None),
]


def log(text):
    print("demo: " + text, file=sys.stderr, flush=True)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(") and " VERSION " in line:
                return line.split(" VERSION ")[1].split()[0]
    return "0.0.0"


class Peer:
    """A test server: prints READY, then takes one command per line (answered up to OK/ERR)."""

    def __init__(self, argv, log_file, env=None):
        self.log = open(log_file, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     env=env, start_new_session=True)
        self.ready = self._line()
        if not self.ready.startswith("READY"):
            raise RuntimeError("%s did not start (%s); see %s" % (argv[3] if len(argv) > 3 else argv[0],
                                                                  self.ready or "no output", log_file))

    def _line(self):
        line = self.proc.stdout.readline()
        return line.decode("utf-8", "replace").rstrip("\n")

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        out = []
        while True:
            line = self._line()
            out.append(line)
            if line == "OK" or line.startswith("ERR") or line == "":
                return out

    def checked(self, text):
        out = self.command(text)
        if out[-1] != "OK":
            raise RuntimeError("command failed: %s -> %s" % (text[:120], out[-1]))
        return out

    def stop(self):
        stop_process(self.proc, close_stdin=True)
        self.log.close()


def stop_process(proc, close_stdin=False, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        if close_stdin and proc.stdin:
            proc.stdin.close()
            proc.wait(timeout=grace)
            return
    except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
        pass
    try:
        proc.terminate()
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def run(argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")


class Demo:
    def __init__(self, build_dir, update=False, staff=False, display=None, work_dir=None, tag=None):
        self.build = os.path.abspath(build_dir)
        self.update = update
        self.staff = staff
        self.tag = tag or str(os.getpid())
        self.ns = "vdemo-" + self.tag
        self.nodes_ns = "vdemon-" + self.tag
        self.etc = "/etc/netns/" + self.ns
        self.work = os.path.abspath(work_dir or os.path.join(self.build, "demo"))
        self.run_dir = os.path.join(self.work, "run-" + self.tag)
        self.xdg = os.path.join(self.work, "xdg")
        self.peers = []
        self.procs = []
        self.app = None
        self.xvfb = None
        self.display = display
        self.own_display = False
        self.nodes = {}
        self.api = None
        self.device_id = None

    # ---- paths -------------------------------------------------------------------------------
    def binary(self, *parts):
        path = os.path.join(self.build, *parts)
        if not os.path.exists(path):
            raise RuntimeError("missing %s (build it first)" % path)
        return path

    def inside(self, ns, *argv):
        return ["ip", "netns", "exec", ns] + list(argv)

    # ---- set-up ------------------------------------------------------------------------------
    def start(self):
        self.remove_stale()
        os.makedirs(self.run_dir, exist_ok=True)
        self.make_namespaces()
        self.make_certificates()
        self.make_etc()
        self.start_servers()
        self.seed_chat()
        self.start_display()
        self.start_app()

    def remove_stale(self):
        # Entries of earlier demos whose process is gone (killed without its clean-up).
        if os.path.isdir("/etc/netns"):
            for name in os.listdir("/etc/netns"):
                if name.startswith("vdemo-") and not os.path.exists("/proc/" + name.split("-")[-1]):
                    shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
        for ns in run(["ip", "netns", "list"], check=False).split("\n"):
            name = ns.split(" ")[0]
            if name.startswith("vdemo") and not os.path.exists("/proc/" + name.split("-")[-1]):
                run(["ip", "netns", "del", name], check=False)

    def make_namespaces(self):
        run(["ip", "netns", "add", self.ns])
        run(["ip", "netns", "add", self.nodes_ns])
        a, b = "vda" + self.tag[-10:], "vdb" + self.tag[-10:]
        ip = lambda ns, *args: run(self.inside(ns, "ip", *args))
        ip(self.ns, "link", "set", "lo", "up")
        ip(self.ns, "addr", "add", RESOLVER + "/32", "dev", "lo")
        ip(self.ns, "addr", "add", API_ADDRESS + "/32", "dev", "lo")
        run(["ip", "-n", self.ns, "link", "add", a, "type", "veth", "peer", "name", b, "netns", self.nodes_ns])
        ip(self.ns, "link", "set", a, "addrgenmode", "none")
        ip(self.ns, "addr", "add", LINK_APP + "/24", "dev", a)
        ip(self.ns, "link", "set", a, "up")
        ip(self.nodes_ns, "link", "set", "lo", "up")
        ip(self.nodes_ns, "link", "set", b, "addrgenmode", "none")
        ip(self.nodes_ns, "addr", "add", LINK_NODES + "/24", "dev", b)
        for node in NODES:
            ip(self.nodes_ns, "addr", "add", node[3] + "/24", "dev", b)
        ip(self.nodes_ns, "link", "set", b, "up")
        ip(self.nodes_ns, "addr", "add", DEMO_PAGE_ADDRESS + "/32", "dev", "lo")
        # No default route: the demo page is reached through the tunnel and a node, or not at all.

    def make_certificates(self):
        pki_dir = os.path.join(self.run_dir, "pki")
        os.makedirs(pki_dir, exist_ok=True)
        api_host = self.api_host()
        argv = [self.binary("tests", "peers", "vorn-peer-pki"), "--dir", pki_dir, "--leaf", "api=" + api_host]
        for node in NODES:
            argv += ["--leaf", "%s=%s" % (node[1], node[3])]
        self.certs = {}
        for line in run(argv).split("\n"):
            words = line.split(" ")
            if words[0] == "CA":
                self.ca = words[1]
            elif len(words) == 3:
                self.certs[words[0]] = (words[1], words[2])

    def api_host(self):
        cache = os.path.join(self.build, "CMakeCache.txt")
        with open(cache, encoding="utf-8") as f:
            for line in f:
                if line.startswith("VORNVPN_API_HOST:"):
                    return line.split("=", 1)[1].strip()
        return "api.vornvpn.com"

    def make_etc(self):
        os.makedirs(os.path.join(self.etc, "ssl", "certs"), exist_ok=True)
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver %s\n" % RESOLVER)
        shutil.copyfile(self.ca, os.path.join(self.etc, "ssl", "certs", "ca-certificates.crt"))

    def peer(self, ns, name, *args):
        p = Peer(self.inside(ns, *args), os.path.join(self.run_dir, name + ".log"))
        self.peers.append(p)
        return p

    def start_servers(self):
        api_host = self.api_host()
        self.dns = self.peer(self.ns, "dns", self.binary("tests", "peers", "vorn-peer-dns"), "--address", RESOLVER,
                             "--port", "53", "--record", "%s=%s" % (api_host, API_ADDRESS),
                             # The namespace has no route to the page: only the tunnel gets there.
                             "--record", "%s=%s" % (DEMO_PAGE_HOST, DEMO_PAGE_ADDRESS))
        cert, key = self.certs["api"]
        self.api = self.peer(self.ns, "api", self.binary("tests", "peers", "vorn-peer-api"), "--address", API_ADDRESS,
                             "--port", "443", "--cert", cert, "--key", key, "--chat-world",
                             "--chat-admin-device", SUPPORT_DEVICE)
        for country, code, name, address, delay in NODES:
            cert, key = self.certs[code]
            args = [self.binary("tests", "peers", "vorn-peer-node"), "--address", address, "--port", "4433",
                    "--cert", cert, "--key", key, "--auth", NODE_AUTH, "--host",
                    "%s=%s" % (DEMO_PAGE_HOST, DEMO_PAGE_ADDRESS), "--allow-target", DEMO_PAGE_ADDRESS + "/32"]
            if delay:
                args += ["--handshake-delay", str(delay)]
            node = self.peer(self.nodes_ns, "node-" + code, *args)
            if delay is None:
                node.checked("black-hole on")
            self.nodes[code] = node
        nodes = " ".join(
            'nodes_by_country { key: "%s" value { nodes { code: "%s" name: "%s" country_code: "%s" ip: "%s" '
            'hysteria { port: 4433 auth: "%s" } } } }' % (country, code, name, country, address, NODE_AUTH)
            for country, code, name, address, _ in NODES)
        self.api.checked('answer CLIENT_CONFIG reply type: CLIENT_CONFIG client_config_response { country_code: "US" '
                         'smart_cn_vpn_mode: false max_isp_download_bandwidth: 80 max_upload_bandwidth: 20 '
                         'nodes_response { %s } }' % nodes)
        self.start_update_server(api_host)
        self.start_demo_page()

    def start_update_server(self, api_host):
        cert, key = self.certs["api"]
        script = os.path.join(SOURCE, "tests", "peers", "tools", "https_server.py")
        self.https = self.peer(self.ns, "https", sys.executable, script, "--cert", cert, "--key", key, "--address",
                               API_ADDRESS, "--port", "443")
        current = project_version()
        if self.update:
            package = os.path.join(self.run_dir, "vornvpn_99.0.0_amd64.deb")
            self.make_update_package(package)
            url = "https://%s/download/vornvpn_99.0.0_amd64.deb" % api_host
            info = {"version": "99.0.0", "changelog": "- The demo's newer version\n- Signed with the demo's key",
                    "url": url, "force_update": False}
            self.https.checked("answer /download/vornvpn_99.0.0_amd64.deb 200 body-file=%s" % package)
            self.https.checked("answer /download/vornvpn_99.0.0_amd64.deb.sig 200 body-file=%s.sig" % package)
        else:
            info = {"version": current, "changelog": "", "url": "", "force_update": False}
        self.https.checked("answer /api/version_info 200 header=Content-Type:application/json body=%s"
                           % json.dumps(info, separators=(",", ":")))

    def make_update_package(self, package):
        # A small Debian package and its raw Ed25519 signature with the demo's own key.
        root = os.path.join(self.run_dir, "update-package")
        os.makedirs(os.path.join(root, "DEBIAN"), exist_ok=True)
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: vornvpn-demo-update\nVersion: 99.0.0\nArchitecture: all\n"
                    "Maintainer: VornVPN demo <demo@vorn.test>\nDescription: the demo's update\n")
        run(["dpkg-deb", "--build", "--root-owner-group", root, package])
        key = os.path.join(self.run_dir, "update-signing.pem")
        run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key])
        run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", package, "-out", package + ".sig"])

    def start_demo_page(self):
        page = os.path.join(self.run_dir, "page")
        os.makedirs(page, exist_ok=True)
        with open(os.path.join(page, "index.html"), "w") as f:
            f.write("<!doctype html><title>VornVPN demo</title>\n"
                    "<h1>You reached the demo page through the VornVPN tunnel.</h1>\n"
                    "<p>demo.vorn.test is served beyond the node; this namespace has no other way to it.</p>\n")
        log_file = open(os.path.join(self.run_dir, "page.log"), "wb")
        proc = subprocess.Popen(self.inside(self.nodes_ns, sys.executable, "-m", "http.server", "--bind",
                                            DEMO_PAGE_ADDRESS, "80", "--directory", page),
                                stdout=log_file, stderr=log_file, start_new_session=True)
        self.procs.append(proc)
        # Served before anything can ask for it: a busy machine takes seconds to start Python.
        deadline = time.time() + 60
        while subprocess.run(self.inside(self.nodes_ns, "curl", "-s", "-o", "/dev/null", "--max-time", "5",
                                         "http://%s/" % DEMO_PAGE_ADDRESS)).returncode != 0:
            if time.time() > deadline or proc.poll() is not None:
                raise RuntimeError("the demo page was not served within 60 s; see %s"
                                   % os.path.join(self.run_dir, "page.log"))
            time.sleep(0.2)

    # ---- the chat ----------------------------------------------------------------------------
    def keychain_device(self):
        """The device id this application will use: the one in the scratch keychain, made now
        when there is none (as the UI would: an upper-case version-4 UUID)."""
        path = os.path.join(self.xdg, "data", "vornvpn", "keychain.json")
        items = []
        if os.path.exists(path):
            try:
                with open(path, encoding="utf-8") as f:
                    items = json.load(f).get("items", [])
            except (OSError, ValueError):
                items = []
        for item in items:
            if item.get("service") == "com.dorvex.vpn1" and item.get("account") == "secure_id":
                return base64.b64decode(item.get("data", "")).decode()
        import uuid
        device = str(uuid.uuid4()).upper()
        items.append({"service": "com.dorvex.vpn1", "account": "secure_id",
                      "data": base64.b64encode(device.encode()).decode()})
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"items": items}, f)
        os.chmod(path, 0o600)
        return device

    def make_media(self):
        media = os.path.join(self.run_dir, "media")
        os.makedirs(media, exist_ok=True)
        ff = ["ffmpeg", "-loglevel", "error", "-y"]
        photo = os.path.join(media, "harbour.jpg")
        run(ff + ["-f", "lavfi", "-i", "gradients=s=1600x1000:c0=0x4fa3e0:c1=0xf6d39b:x0=0:y0=0:x1=0:y1=1000:n=2",
                  "-frames:v", "1", "-q:v", "3", photo])
        thumb = os.path.join(media, "thumb_harbour.jpg")
        run(ff + ["-i", photo, "-vf", "scale=600:-1", "-q:v", "5", thumb])
        clip = os.path.join(media, "city-ride.mp4")
        run(ff + ["-f", "lavfi", "-i", "testsrc2=duration=8:size=640x360:rate=25", "-pix_fmt", "yuv420p",
                  "-c:v", "libx264", clip])
        poster = os.path.join(media, "thumb_city-ride.jpg")
        run(ff + ["-ss", "1", "-i", clip, "-frames:v", "1", "-vf", "scale=600:-1", poster])
        pdf = os.path.join(media, "connection-guide.pdf")
        with open(pdf, "wb") as f:
            f.write(minimal_pdf("VornVPN connection guide"))
        archive = os.path.join(media, "client-logs.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("vornvpn.log", "2024-05-17 09:41:00 [INFO] connected to Tokyo 1\n" * 200)
        script = os.path.join(media, "fix-network.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho 'never run files from a chat'\n")
        broken = os.path.join(media, "IMG_2041.heic")
        with open(broken, "wb") as f:
            f.write(b"\x00\x00\x00\x18ftypheic" + os.urandom(2048))
        return {"photo": photo, "thumb": thumb, "clip": clip, "poster": poster, "pdf": pdf, "zip": archive,
                "script": script, "broken": broken}

    def seed_chat(self):
        self.device_id = self.keychain_device()
        api = self.api
        for device, user in (("demo-mia", "mia"), ("demo-omar", "omar"), (SUPPORT_DEVICE, "ava")):
            api.checked("chat-register %s %s" % (device, user))
        api.checked("chat-register %s %s" % (self.device_id, "you"))
        if self.staff:
            api.checked("chat-admin " + self.device_id)
        m = self.make_media()
        size = lambda path: human_size(os.path.getsize(path))
        api.checked("chat-system group mia joined the group")
        first = message_id(api.checked("chat-send demo-mia group Has anyone tried the Tokyo node today? "
                                        "It feels *slow* here."))
        tip = message_id(api.checked(
            "chat-reply %s group %s **Tokyo** is back. Switch on *fastest mode* or pick another node; "
            "~~the old advice~~ no longer applies." % (SUPPORT_DEVICE, first)))
        api.checked("chat-pin %s %s" % (SUPPORT_DEVICE, tip))
        api.checked("chat-send demo-omar group @ava thanks, it works now! `38 ms` from Shanghai")
        api.checked("chat-media demo-mia group image %s %s" % (m["photo"], m["thumb"]))
        api.checked("chat-media demo-omar group video %s %s %s" % (m["clip"], m["poster"], size(m["clip"])))
        api.checked("chat-media %s group file %s - connection-guide.pdf|%s" % (SUPPORT_DEVICE, m["pdf"], size(m["pdf"])))
        api.checked("chat-media demo-omar group file %s - client-logs.zip|%s" % (m["zip"], size(m["zip"])))
        api.checked("chat-media demo-omar group file %s - fix-network.sh|%s" % (m["script"], size(m["script"])))
        api.checked("chat-media demo-mia group image %s -" % m["broken"])
        room = "private:" + self.device_id
        api.checked("chat-system %s Support usually answers within a few minutes" % room)
        api.checked("chat-send %s %s Welcome to VornVPN support! Write to us here at any time." % (SUPPORT_DEVICE, room))
        api.checked("chat-support %s %s" % (SUPPORT_DEVICE, SUPPORT_ANSWER))

    # ---- display and application -------------------------------------------------------------
    def start_display(self):
        if self.display is None:
            self.display = os.environ.get("DISPLAY") or None
            if self.display is None and not os.environ.get("WAYLAND_DISPLAY"):
                self.own_display = True
        if not self.own_display:
            return
        n = 300 + os.getpid() % 400
        while os.path.exists("/tmp/.X%d-lock" % n):
            n += 1
        self.display = ":%d" % n
        log_file = open(os.path.join(self.run_dir, "xvfb.log"), "wb")
        self.xvfb = subprocess.Popen(self.inside(self.ns, "Xvfb", self.display, "-screen", "0", "1280x1024x24",
                                                 "-nolisten", "tcp"),
                                     stdout=log_file, stderr=log_file, start_new_session=True)
        deadline = time.time() + 15
        while not os.path.exists("/tmp/.X11-unix/X%d" % n):
            if time.time() > deadline or self.xvfb.poll() is not None:
                raise RuntimeError("Xvfb did not start; see %s" % os.path.join(self.run_dir, "xvfb.log"))
            time.sleep(0.1)

    def app_environment(self):
        env = dict(os.environ)
        for name in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        runtime = os.path.join(self.xdg, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)
        env.update({"XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(self.xdg, "config"),
                    "XDG_DATA_HOME": os.path.join(self.xdg, "data"), "XDG_CACHE_HOME": os.path.join(self.xdg, "cache"),
                    "VORN_LOG_STDERR": "1"})
        wayland = os.environ.get("WAYLAND_DISPLAY")
        if self.display:
            env["DISPLAY"] = self.display
            env["QT_QPA_PLATFORM"] = "xcb"
            env.pop("WAYLAND_DISPLAY", None)
        elif wayland:
            # The compositor's socket lives in the user's own runtime directory.
            if not os.path.isabs(wayland):
                wayland = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/run/user/%d" % os.getuid()), wayland)
            env["WAYLAND_DISPLAY"] = wayland
        if self.own_display:
            env.update({"LIBGL_ALWAYS_SOFTWARE": "1", "QT_SCALE_FACTOR": "1"})
        return env

    def app_command(self):
        """The application's command line (the acceptance test confines it further)."""
        return self.inside(self.ns, self.binary("app", "vornvpn"))

    def start_app(self):
        self.app_log_path = os.path.join(self.run_dir, "vornvpn.log")
        self.app_log = open(self.app_log_path, "wb")
        self.app = subprocess.Popen(self.app_command(), env=self.app_environment(),
                                    stdout=self.app_log, stderr=self.app_log, start_new_session=True)

    def connected(self):
        """Whether the tunnel is up: the provider's TUN device carries the namespace's
        default route."""
        routes = run(self.inside(self.ns, "ip", "route", "show", "table", "all"), check=False)
        return any(line.startswith("default dev vorn") or (line.startswith("default") and " dev vorn" in line)
                   for line in routes.split("\n"))

    def asked_for_configuration(self):
        """Whether the application has asked the API server for its configuration (the home
        screen's node list follows from the answer)."""
        return any(" type=CLIENT_CONFIG " in line for line in self.api.command("requests"))

    def screenshot(self, path, window_only=True):
        """The application's window (or the whole screen) as a PNG, from the X display."""
        geometry = self.window_geometry() if window_only else None
        vf = []
        if geometry:
            x, y, w, h = geometry
            vf = ["-vf", "crop=%d:%d:%d:%d" % (w, h, x, y)]
        r = subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-i", self.display,
                            "-frames:v", "1"] + vf + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return r.returncode == 0

    def window(self):
        env = dict(os.environ, DISPLAY=self.display)
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "VornVPN"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=env)
        ids = r.stdout.decode().split()
        return ids[0] if ids else None

    def window_geometry(self):
        window = self.window()
        if not window:
            return None
        env = dict(os.environ, DISPLAY=self.display)
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], stdout=subprocess.PIPE,
                             env=env).stdout.decode()
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=self.display), check=False)

    def click(self, x, y):
        """A click at a point of the window (window coordinates)."""
        geometry = self.window_geometry()
        if not geometry:
            return False
        self.xdotool("mousemove", str(geometry[0] + x), str(geometry[1] + y))
        time.sleep(0.1)
        self.xdotool("click", "1")
        return True

    # ---- teardown ----------------------------------------------------------------------------
    def stop(self):
        if self.app is not None:
            # The host stops a running tunnel and waits for the provider before it exits.
            stop_process(self.app, grace=20)
            self.app_log.close()
            self.app = None
        for p in reversed(self.peers):
            p.stop()
        self.peers = []
        for proc in self.procs:
            stop_process(proc)
        self.procs = []
        if self.xvfb is not None:
            stop_process(self.xvfb)
            self.xvfb = None
        for ns in (self.ns, self.nodes_ns):
            # Whatever is still inside goes with the namespace.
            pids = run(["ip", "netns", "pids", ns], check=False).split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)


def message_id(lines):
    for line in lines:
        if line.startswith("MESSAGE id="):
            return line.split()[1].split("=")[1]
    raise RuntimeError("no message in %s" % lines)


def human_size(n):
    if n < 1024:
        return "%d B" % n
    if n < 1024 * 1024:
        return "%.1f KB" % (n / 1024)
    return "%.1f MB" % (n / 1024 / 1024)


def minimal_pdf(text):
    stream = ("BT /F1 20 Tf 72 720 Td (%s) Tj ET" % text).encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def main():
    parser = argparse.ArgumentParser(prog="scripts/run", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--update", action="store_true", help="offer a signed update of the application")
    parser.add_argument("--staff", action="store_true", help="this device is support staff in the chat")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("scripts/run needs root: it creates network namespaces and starts the tunnel provider, which "
              "configures a TUN device. Run it as root (sudo scripts/run).", file=sys.stderr)
        return 1
    demo = Demo(args.build_dir, update=args.update, staff=args.staff)
    stopping = []

    def on_signal(signum, _frame):
        stopping.append(signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        demo.start()
        if demo.own_display:
            log("no display (DISPLAY and WAYLAND_DISPLAY are unset): the window runs on a virtual X server (%s); "
                "a screenshot is saved when the tunnel connects" % demo.display)
        print("\nVornVPN is running in the network namespace %s (the rest of this machine is untouched)." % demo.ns)
        print("Nodes: Tokyo 10 ms, Singapore 60 ms, Los Angeles 180 ms, Frankfurt 400 ms, London silent.")
        print("Connect in the window, then try the demo page through the tunnel:")
        print("  ip netns exec %s curl http://%s/" % (demo.ns, DEMO_PAGE_HOST))
        print("Chat: the group has every kind of message; support answers private messages.")
        if args.update:
            print("An update to 99.0.0 is offered. Its package is signed with a key made for this run, which this "
                  "build does not know: installing ends with the build's refusal to open it.")
        print("Log: %s\nCtrl-C (or closing the window) stops everything.\n" % demo.app_log_path, flush=True)
        shot_taken = False
        while not stopping and demo.app.poll() is None:
            if demo.own_display and not shot_taken and demo.connected():
                time.sleep(2)
                path = os.path.join(demo.work, "demo-connected.png")
                if demo.screenshot(path):
                    log("connected: screenshot saved to " + path)
                shot_taken = True
            time.sleep(0.5)
        if demo.app.poll() is not None and not stopping:
            log("the window was closed (exit status %d)" % demo.app.returncode)
    except RuntimeError as e:
        log(str(e))
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        log("stopping: processes, namespaces %s and %s, %s" % (demo.ns, demo.nodes_ns, demo.etc))
        demo.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
