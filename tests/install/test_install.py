#!/usr/bin/python3
"""The installation as a user and a host's developer meet it.

Installs the build into a temporary DESTDIR (or takes an unpacked package), checks that no
installed file points into the build tree (readelf -d, ldd), then runs the installed programs
only: a private session bus whose service folder is the installed share/dbus-1/services (with
Exec= moved into the DESTDIR) activates the installed server; vnfetch fetches from local origins
through it, with curl's exit codes for a table of failures; small clients are built against the
installed pkg-config files and the CMake package and call the installed libraries.

    test_install.py --build BUILD_DIR          # cmake --install into a DESTDIR
    test_install.py --root ROOT --prefix /usr  # an unpacked package (dpkg-deb -x)
"""
import argparse
import http.server
import os
import pty
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
WORK = None      # temporary folder of the whole run
INSTALL = None   # the Installation under test
BUS = None       # the private session bus


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(argv, env=None, **kwargs):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120, **kwargs)


class Installation:
    """The installed tree: prefix folder, libdir, programs, and the environment to run them in."""

    def __init__(self, root, prefix, build):
        self.root, self.prefix, self.build = root, prefix, build
        self.base = root + prefix
        found = [d for d, _, files in os.walk(self.base) if "libvnconduva-client.so.1" in files]
        assert len(found) == 1, "libvnconduva-client.so.1 is installed once: %s" % found
        self.libdir = found[0]
        self.bindir = os.path.join(self.base, "bin")

    def program(self, name):
        return os.path.join(self.bindir, name)

    def library_path(self):
        """Only a /usr installation needs the unpacked libdir on the path: its programs rely on the
        system's own library folder, where the package puts them."""
        return self.libdir if self.prefix in ("/usr", "/usr/") else ""

    def environment(self, extra=None):
        env = {"PATH": self.bindir + ":/usr/bin:/bin", "HOME": os.path.join(WORK, "home"), "LANG": "C.UTF-8"}
        if self.library_path():
            env["LD_LIBRARY_PATH"] = self.library_path()
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return env

    def elf_files(self):
        for folder, _, files in os.walk(self.base):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def install_build(build):
    root = os.path.join(WORK, "destdir")
    result = subprocess.run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=root),
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("cmake --install failed:\n" + result.stdout + result.stderr)
    prefix = None
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_INSTALL_PREFIX:"):
                prefix = line.split("=", 1)[1].strip()
    return root, prefix


class SessionBus:
    """A dbus-daemon of this test whose only service folder holds the installed activation file,
    its Exec= moved into the unpacked tree; private XDG folders for everything it starts."""

    def __init__(self, installation, with_service=True):
        self.folder = tempfile.mkdtemp(dir=WORK, prefix="bus-")
        services = os.path.join(self.folder, "services")
        os.makedirs(services)
        for sub in ("config", "data", "runtime"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700)
        if with_service:
            source = os.path.join(installation.base, "share/dbus-1/services/de.varnel.VnConduva.service")
            with open(source) as f:
                text = f.read()
            exec_line = re.search(r"^Exec=(\S+)", text, re.M)
            assert exec_line and exec_line.group(1) == installation.prefix.rstrip("/") + "/bin/VnConduva", text
            with open(os.path.join(services, "de.varnel.VnConduva.service"), "w") as f:
                f.write(text.replace("Exec=" + exec_line.group(1), "Exec=" + installation.root + exec_line.group(1)))
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=%s</listen><servicedir>%s</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>""" % (self.folder, services))
        self.env = installation.environment({
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_DATA_HOME": os.path.join(self.folder, "data"),
            "XDG_RUNTIME_DIR": os.path.join(self.folder, "runtime"),
            "VN_TEST_MARK": self.folder})
        read_end, write_end = os.pipe()
        self.daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                        "--print-address=%d" % write_end], env=self.env, pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as out:
            self.address = out.readline().strip()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def server_pids(self):
        """Server processes started on this bus (found by the mark in their environment)."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if ("VN_TEST_MARK=" + self.folder).encode() in f.read().split(b"\0"):
                        if os.readlink("/proc/%s/exe" % entry).endswith("/VnConduva"):
                            pids.append(int(entry))
            except OSError:
                pass
        return pids

    def stop(self):
        servers = self.server_pids()
        self.daemon.terminate()
        self.daemon.wait(10)
        deadline = time.time() + 10  # the server ends when its bus goes away
        while servers and time.time() < deadline:
            servers = [pid for pid in servers if os.path.exists("/proc/%d" % pid)]
            time.sleep(0.05)
        for pid in servers:
            os.kill(pid, signal.SIGKILL)


# ---- Origins ------------------------------------------------------------------------------------

BIG = bytes(range(256)) * 4096  # 1 MiB


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    pac = ""

    def do_GET(self):
        OriginHandler.seen.append((self.command, self.path, dict(self.headers)))
        if self.path == "/proxy.pac":
            body = OriginHandler.pac.encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path == "/slow":
            time.sleep(5)
        if self.path == "/short":  # announces more than it sends, then closes
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"only ten.\n")
            self.close_connection = True
            return
        if self.path == "/missing":
            body, status = b"not here\n", 404
        elif self.path == "/big":
            body, status = BIG, 200
        else:
            body, status = b"Hello through VnConduva.\n", 200
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


class CountingServer(http.server.ThreadingHTTPServer):
    """Counts the connections that reach it, handshakes that fail included."""
    connections = 0

    def get_request(self):
        self.connections += 1  # called once per connection waiting to be accepted
        return super().get_request()


class Tinyproxy:
    """A tinyproxy on a loopback port that logs every connection it makes."""

    def __init__(self):
        self.port = free_port()
        self.log = os.path.join(WORK, "tinyproxy-%d.log" % self.port)
        config = os.path.join(WORK, "tinyproxy-%d.conf" % self.port)
        with open(config, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n" % self.port)
        self.output = open(self.log, "w")
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=self.output, stderr=self.output)
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("tinyproxy did not start")

    def stop_and_read_log(self):
        self.process.terminate()
        self.process.wait(10)
        self.output.close()
        with open(self.log) as f:
            return f.read()


class Origins:
    def __init__(self):
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OriginHandler)
        self.https = CountingServer(("127.0.0.1", 0), OriginHandler)
        key, cert = os.path.join(WORK, "origin.key"), os.path.join(WORK, "origin.crt")
        made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert])
        assert made.returncode == 0, made.stderr
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        # Answers every connection with a line of text: no TLS handshake can succeed with it.
        self.garbage = socket.socket()
        self.garbage.bind(("127.0.0.1", 0))
        self.garbage.listen(16)
        self.closed_port = free_port()
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (self.http, self.https)]
        self.threads.append(threading.Thread(target=self._serve_garbage, daemon=True))
        for t in self.threads:
            t.start()

    def _serve_garbage(self):
        while True:
            try:
                peer, _ = self.garbage.accept()
            except OSError:
                return
            with peer:
                try:
                    peer.recv(4096)
                    peer.sendall(b"this is no TLS server\r\n\r\n")
                except OSError:
                    pass

    def url(self, path="/hello.txt"):
        return "http://127.0.0.1:%d%s" % (self.http.server_address[1], path)

    def stop(self):
        for s in (self.http, self.https):
            s.shutdown()
            s.server_close()
        self.garbage.close()


# ---- Tests --------------------------------------------------------------------------------------

class InstalledFiles(unittest.TestCase):
    def test_every_part_is_installed(self):
        base, lib = INSTALL.base, INSTALL.libdir
        for path in ["bin/VnConduva", "bin/vnfetch", "bin/vnconduva-version", "bin/vnbeacon-tool", "bin/vnconduva-proxy",
                     "share/dbus-1/services/de.varnel.VnConduva.service",
                     "share/dbus-1/interfaces/de.varnel.VnConduva.IVnConduva.xml",
                     "lib/systemd/user/vnconduva.service",
                     "include/vnbeacon/vnbeacon.h", "include/vnconduva/client/VnConduvaClient.h",
                     "share/man/man1/vnfetch.1", "share/man/man1/VnConduva.1",
                     "share/man/man1/vnconduva-version.1", "share/man/man1/vnbeacon-tool.1",
                     "share/man/man1/vnconduva-proxy.1",
                     "share/bash-completion/completions/vnfetch",
                     "share/bash-completion/completions/vnbeacon-tool"]:
            self.assertTrue(os.path.exists(os.path.join(base, path)), path)
        for path in ["libvnbeacon.so.1", "libvnconduva-client.so.1", "pkgconfig/vnbeacon.pc",
                     "pkgconfig/vnconduva-client.pc", "cmake/VnConduva/VnConduvaConfig.cmake",
                     "vnconduva/libvnjsproxy.so", "vnconduva/libvnconduva-dialogs.so"]:
            self.assertTrue(os.path.exists(os.path.join(lib, path)), path)
        self.assertFalse(os.path.exists(os.path.join(lib, "libvnjsproxy.so")), "plugins stay out of libdir")

    def test_man_pages_and_completions_are_well_formed(self):
        share = os.path.join(INSTALL.base, "share")
        for name in ("VnConduva", "vnfetch", "vnconduva-version", "vnbeacon-tool", "vnconduva-proxy"):
            page = run(["nroff", "-man", "-ww", os.path.join(share, "man/man1", name + ".1")])
            self.assertEqual(page.stderr, "", name)
            self.assertIn("EXIT STATUS", re.sub(".\b", "", page.stdout), name)  # without overstrike
        for name in ("vnfetch", "vnbeacon-tool"):
            script = os.path.join(share, "bash-completion/completions", name)
            checked = run(["bash", "-c", "_init_completion() { :; }; source \"$1\" && complete -p " + name, "-", script])
            self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_libraries_carry_their_soname(self):
        for name, soname in [("libvnbeacon.so", "libvnbeacon.so.1"), ("libvnconduva-client.so", "libvnconduva-client.so.1")]:
            dynamic = run(["readelf", "-d", os.path.join(INSTALL.libdir, name)]).stdout
            self.assertIn("Library soname: [%s]" % soname, dynamic)

    def test_systemd_unit_and_activation_file_agree(self):
        with open(os.path.join(INSTALL.base, "lib/systemd/user/vnconduva.service")) as f:
            unit = f.read()
        with open(os.path.join(INSTALL.base, "share/dbus-1/services/de.varnel.VnConduva.service")) as f:
            service = f.read()
        self.assertIn("SystemdService=vnconduva.service", service)
        self.assertIn("Type=dbus", unit)
        self.assertIn("BusName=de.varnel.VnConduva", unit)
        self.assertIn("ExecStart=%s/bin/VnConduva --embedding" % INSTALL.prefix.rstrip("/"), unit)

    def test_nothing_points_into_the_build_tree(self):
        env = INSTALL.environment()
        for path in INSTALL.elf_files():
            dynamic = run(["readelf", "-d", path]).stdout
            for line in dynamic.splitlines():
                if "RPATH" in line or "RUNPATH" in line:
                    self.assertRegex(line, r"\[\$ORIGIN[^\]/]*(/[^\]:]*)?\]", path + ": only $ORIGIN-relative paths")
            libraries = run(["ldd", path], env=env).stdout
            self.assertNotIn("not found", libraries, path)
            if INSTALL.build:
                self.assertNotIn(INSTALL.build, libraries, path)


class Tools(unittest.TestCase):
    def test_help_and_version_answer(self):
        env = INSTALL.environment()
        for argv, expected in [(["vnfetch", "--help"], "Usage: vnfetch"), (["vnfetch", "--version"], "vnfetch 1."),
                               (["vnconduva-version", "--help"], "Usage: vnconduva-version"),
                               (["vnconduva-version", "--version"], "vnconduva-version 1."),
                               (["vnbeacon-tool", "--help"], "usage: vnbeacon-tool"),
                               (["vnbeacon-tool", "--version"], "vnbeacon-tool 1."),
                               (["vnconduva-proxy", "--help"], "Usage: vnconduva-proxy"),
                               (["vnconduva-proxy", "--version"], "vnconduva-proxy 1."),
                               (["VnConduva", "--help"], "Usage: VnConduva")]:
            result = run([INSTALL.program(argv[0])] + argv[1:], env=env)
            self.assertIn(expected, result.stdout, argv)
            self.assertEqual(result.returncode, 255 if argv[0] == "VnConduva" else 0, argv)

    def test_without_bus_or_registration_the_tools_say_which(self):
        empty_runtime = tempfile.mkdtemp(dir=WORK)
        no_bus = INSTALL.environment({"XDG_RUNTIME_DIR": empty_runtime})
        unregistered = SessionBus(INSTALL, with_service=False)
        try:
            for env, expected in [(no_bus, "no session bus found"),
                                  (unregistered.env, "VnConduva is not registered with the session bus")]:
                for tool in (["vnconduva-version"], ["vnfetch", "http://127.0.0.1:9/"]):
                    result = run([INSTALL.program(tool[0])] + tool[1:], env=env)
                    self.assertEqual(result.returncode, 1, tool)
                    self.assertIn(expected, result.stderr, tool)
            self.assertIn("VnConduva --register", result.stderr)
        finally:
            unregistered.stop()


class OverTheBus(unittest.TestCase):
    origins = None

    @classmethod
    def setUpClass(cls):
        cls.origins = Origins()

    @classmethod
    def tearDownClass(cls):
        cls.origins.stop()

    def vnfetch(self, *argv, **kwargs):
        return run([INSTALL.program("vnfetch")] + list(argv), env=BUS.env, **kwargs)

    def test_version_through_the_activated_server(self):
        result = run([INSTALL.program("vnconduva-version")], env=BUS.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^\d+\.\d+")
        self.assertTrue(BUS.server_pids(), "the installed server was activated")
        for pid in BUS.server_pids():
            self.assertEqual(os.readlink("/proc/%d/exe" % pid), INSTALL.program("VnConduva"))

    def test_proxy_script_engine_loads_from_the_plugin_folder(self):
        """A proxy script is run by libvnjsproxy.so, which the installed server finds in
        ${libdir}/vnconduva; the script sends the request to the origin as its proxy."""
        port = self.origins.http.server_address[1]
        OriginHandler.pac = 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }' % port
        scripted = SessionBus(INSTALL)
        try:
            folder = os.path.join(scripted.env["XDG_CONFIG_HOME"], "Varnel/VnConduva/Konfiguration")
            os.makedirs(folder)
            with open(os.path.join(folder, "VnConduva.xml"), "w") as f:
                f.write('<VnConduvaConfig><Proxy useSystemProxy="false"><Mode>3</Mode>'
                        '<Script>http://127.0.0.1:%d/proxy.pac</Script></Proxy></VnConduvaConfig>' % port)
            result = run([INSTALL.program("vnfetch"), "-s", "-S", "http://scripted.example/through-proxy"],
                         env=scripted.env)
        finally:
            scripted.stop()
        self.assertEqual((result.returncode, result.stdout), (0, "Hello through VnConduva.\n"), result.stderr)
        self.assertIn("http://scripted.example/through-proxy", [path for _, path, _ in OriginHandler.seen])

    def test_the_walk_through_of_the_settings_page_runs(self):
        """docs/settings.md drives one request with python3-dbus; its code runs as written."""
        with open(os.path.join(os.path.dirname(__file__), "../../docs/settings.md")) as f:
            code = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        script = os.path.join(WORK, "fetch.py")
        with open(script, "w") as f:
            f.write(code)
        result = run(["/usr/bin/python3", script, self.origins.url()], env=BUS.env)
        self.assertEqual((result.returncode, result.stdout), (0, "Hello through VnConduva.\n"), result.stderr)
        self.assertIn("status 200", result.stderr)
        self.assertEqual(OriginHandler.seen[-1][2].get("Accept"), "text/plain")

    def test_the_local_proxy_tool_gives_a_command_its_proxy(self):
        """vnconduva-proxy -- COMMAND: curl finds the proxy in its environment and the origin's body
        comes back through it; the command's exit status is the tool's, and a command that can't
        be started is 127 as in a shell."""
        tool = INSTALL.program("vnconduva-proxy")
        fetched = run([tool, "-b", "--", "curl", "-sS", "-w", " %{http_code}", self.origins.url()], env=BUS.env)
        self.assertEqual((fetched.returncode, fetched.stdout), (0, "Hello through VnConduva.\n 200"), fetched.stderr)
        for argv, status in [(["sh", "-c", "exit 3"], 3), (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
                             (["/nonexistent/command"], 127)]:
            self.assertEqual(run([tool, "-b", "--"] + argv, env=BUS.env).returncode, status, argv)

    def test_the_local_proxy_tool_holds_its_proxy_until_stopped(self):
        process = subprocess.Popen([INSTALL.program("vnconduva-proxy"), "-b"], env=BUS.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            url = process.stdout.readline().strip()
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
            fetched = run(["curl", "-sS", "-x", url, self.origins.url()])
            self.assertEqual(fetched.stdout, "Hello through VnConduva.\n", fetched.stderr)
        finally:
            process.send_signal(signal.SIGTERM)
            _, errors = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, errors)
        self.assertNotEqual(run(["curl", "-sS", "-x", url, self.origins.url()]).returncode, 0,
                            "the proxy closed with the tool")

    def test_fetch_writes_the_origins_body(self):
        result = self.vnfetch("-s", self.origins.url())
        self.assertEqual((result.returncode, result.stdout), (0, "Hello through VnConduva.\n"), result.stderr)

    def test_exit_codes_and_messages_as_curl(self):
        o = self.origins
        https = "https://127.0.0.1:%d/hello.txt" % o.https.server_address[1]
        garbage = "https://127.0.0.1:%d/" % o.garbage.getsockname()[1]
        cases = [  # arguments, exit code, text on stderr
            (["nohost.invalid"], 6, "Could not resolve host: nohost.invalid"),
            (["http://nohost.invalid/"], 6, "(6) Could not resolve host: nohost.invalid "
                                          "(0x80040203 transfer error 12007: the host name could not be resolved)"),
            (["http://127.0.0.1:%d/" % o.closed_port], 7, "Failed to connect to 127.0.0.1 port %d" % o.closed_port),
            (["-f", o.url("/missing")], 22, "The requested URL returned error: 404"),
            (["-o", "/dev/full", o.url()], 23, "Failure writing output to destination"),
            (["-m", "0.5", o.url("/slow")], 28, "Operation timed out after 500 milliseconds"),
            ([o.url("/short")], 18, "(18) Transferred a partial file "
                                     "(0x80040216 transfer error 12030: the connection was aborted)"),
            ([garbage], 35, "SSL connect error"),
            ([https], 60, "SSL certificate problem"),
            (["-s", "-f", o.url("/missing")], 22, ""),
            (["-sS", "-f", o.url("/missing")], 22, "(22) The requested URL returned error: 404"),
            (["ftp://127.0.0.1/"], 3, "URL rejected"),
            ([o.url("/missing")], 0, ""),
        ]
        for argv, code, text in cases:
            with self.subTest(argv=argv):
                result = self.vnfetch(*argv)
                self.assertEqual(result.returncode, code, result.stderr)
                if text:
                    self.assertIn(text, result.stderr)
                else:
                    self.assertNotIn("vnfetch:", result.stderr)

    def test_a_configured_proxy_carries_every_connection_of_a_failure(self):
        """The exit code comes from the server's own transfer: with a proxy configured, the origin
        whose certificate is not trusted is reached through the proxy only, never directly."""
        proxy = Tinyproxy()
        proxied = SessionBus(INSTALL)
        origin = self.origins.https
        before = origin.connections
        try:
            folder = os.path.join(proxied.env["XDG_CONFIG_HOME"], "Varnel/VnConduva/Konfiguration")
            os.makedirs(folder)
            with open(os.path.join(folder, "VnConduva.xml"), "w") as f:
                f.write('<VnConduvaConfig><Proxy useSystemProxy="false"><Mode>2</Mode><Address>127.0.0.1</Address>'
                        '<Port>%d</Port></Proxy></VnConduvaConfig>' % proxy.port)
            result = run([INSTALL.program("vnfetch"), "https://127.0.0.1:%d/hello.txt" % origin.server_address[1]],
                         env=proxied.env)
        finally:
            proxied.stop()
            log = proxy.stop_and_read_log()
        self.assertEqual(result.returncode, 60, result.stderr)
        self.assertIn("(60) SSL certificate problem (0x80004005 transfer error 12045: the server's certificate was "
                      "issued by an unknown authority)", result.stderr)
        tunnels = log.count("CONNECT 127.0.0.1:%d" % origin.server_address[1])
        self.assertGreater(tunnels, 0, log)
        self.assertEqual(origin.connections - before, tunnels, log)

    def test_without_fail_an_error_status_gives_its_body(self):
        result = self.vnfetch("-s", "-w", "%{http_code}", self.origins.url("/missing"))
        self.assertEqual((result.returncode, result.stdout), (0, "not here\n404"))

    def test_closed_pipe_is_a_write_error(self):
        process = subprocess.Popen([INSTALL.program("vnfetch"), "-s", "-S", self.origins.url("/big")], env=BUS.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdout.close()
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 23, err)
        self.assertIn(b"Failure writing output to destination", err)

    def test_verbose_include_and_write_out(self):
        result = self.vnfetch("-s", "-v", "-i", "-w", "%{http_code} %{size_download}\\n", "-H", "X-Probe: 1",
                              self.origins.url())
        self.assertEqual(result.returncode, 0, result.stderr)
        # (text mode: the CR of each header line is gone here)
        host = "127.0.0.1:%d" % self.origins.http.server_address[1]
        self.assertIn("> GET /hello.txt HTTP/1.1\n> Host: %s\n" % host, result.stderr)
        self.assertIn("> X-Probe: 1\n", result.stderr)
        self.assertIn("< HTTP/1.1 200 OK\n", result.stderr)
        self.assertIn("< Content-Length: 25\n", result.stderr)
        self.assertTrue(result.stdout.startswith("HTTP/1.1 200 OK\n"), result.stdout)
        self.assertIn("\n\nHello through VnConduva.\n200 25\n", result.stdout)
        self.assertEqual(OriginHandler.seen[-1][2].get("X-Probe"), "1")

    def test_progress_bar_on_a_terminal_reaches_100_percent(self):
        controller, terminal = pty.openpty()
        target = os.path.join(WORK, "big.out")
        with open(target, "wb") as out:
            process = subprocess.Popen([INSTALL.program("vnfetch"), self.origins.url("/big")], env=BUS.env,
                                       stdout=out, stderr=terminal)
        os.close(terminal)
        shown = b""
        while True:
            try:
                block = os.read(controller, 4096)
            except OSError:
                break
            if not block:
                break
            shown += block
        os.close(controller)
        self.assertEqual(process.wait(60), 0, shown)
        self.assertIn(b"100%", shown)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), BIG)


class InstalledDevelopmentFiles(unittest.TestCase):
    BEACON_CLIENT = r"""#include <stdio.h>
#include <vnbeacon.h>
int main(int argc, char** argv) {
    VnBeaconString list = GetUpdates(argv[1], argv[2], 0, 0, 0);
    for (uint32_t i = 0; list && i < VnBeaconStringLength(list); ++i) putchar((char)list[i]);
    VnBeaconFreeString(list);
    return list ? 0 : 1; }
"""
    SERVER_CLIENT = r"""#include <client/VnConduvaClient.h>
#include <cstdio>
int main() {
    CVnConduvaClient access; VnVariant version;
    if (FAILED(CVnConduvaClient::Create(access)) || FAILED(access.GetInfo(std::string("Version"), version))) return 1;
    std::printf("%s\n", std::get<std::string>(version).c_str()); }
"""
    CMAKE_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(client LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(VnConduva 1 REQUIRED)
add_executable(beacon_client beacon_client.c)
target_link_libraries(beacon_client PRIVATE VnConduva::vnbeacon)
add_executable(server_client server_client.cpp)
target_link_libraries(server_client PRIVATE VnConduva::vnconduva-client)
"""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(dir=WORK, prefix="clients-")
        for name, text in [("beacon_client.c", cls.BEACON_CLIENT), ("server_client.cpp", cls.SERVER_CLIENT),
                           ("CMakeLists.txt", cls.CMAKE_PROJECT)]:
            with open(os.path.join(cls.folder, name), "w") as f:
                f.write(text)
        cls.installed_state = os.path.join(cls.folder, "installed.ini")
        cls.offer = os.path.join(cls.folder, "offer.ini")
        with open(cls.installed_state, "w") as f:
            f.write("[Header]\n[App]\nDateVer=1\n")

    def setUp(self):
        with open(self.offer, "w") as f:
            f.write("[Header]\n[App]\nName=App\nDateVer=2\n")

    def pkg_config(self, *argv):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(INSTALL.libdir, "pkgconfig"),
                   PKG_CONFIG_SYSROOT_DIR=INSTALL.root)
        result = run(["pkg-config"] + list(argv), env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()

    def check_clients(self, beacon, server):
        # A host program finds the libraries where the system looks; here that is the unpacked libdir.
        env = dict(BUS.env, LD_LIBRARY_PATH=INSTALL.libdir)
        result = run([beacon, self.installed_state, self.offer], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("<Updates><Update><Section>app</Section>"), result.stdout)
        result = run([server], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^\d+\.\d+")
        for client in (beacon, server):
            self.assertNotIn(ARGS.build or "\0", run(["ldd", client], env=env).stdout)

    def test_clients_built_with_pkg_config(self):
        beacon, server = os.path.join(self.folder, "pc_beacon"), os.path.join(self.folder, "pc_server")
        compiled = run(["cc", "-o", beacon, os.path.join(self.folder, "beacon_client.c")]
                       + self.pkg_config("--cflags", "--libs", "vnbeacon"))
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        compiled = run(["c++", "-std=c++20", "-o", server, os.path.join(self.folder, "server_client.cpp")]
                       + self.pkg_config("--cflags", "--libs", "vnconduva-client"))
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        self.check_clients(beacon, server)

    def test_clients_built_with_the_cmake_package(self):
        build = os.path.join(self.folder, "build")
        configured = run(["cmake", "-S", self.folder, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + INSTALL.base])
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = run(["cmake", "--build", build])
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.check_clients(os.path.join(build, "beacon_client"), os.path.join(build, "server_client"))


def main():
    global ARGS, WORK, INSTALL, BUS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", help="build folder to install from")
    parser.add_argument("--root", help="an unpacked installation instead")
    parser.add_argument("--prefix", default="/usr")
    ARGS, rest = parser.parse_known_args()
    WORK = tempfile.mkdtemp(prefix="vn-install-test-")
    os.makedirs(os.path.join(WORK, "home"))
    try:
        if ARGS.build:
            ARGS.build = os.path.realpath(ARGS.build)
            root, prefix = install_build(ARGS.build)
        else:
            root, prefix = os.path.realpath(ARGS.root), ARGS.prefix
        INSTALL = Installation(root, prefix, ARGS.build)
        BUS = SessionBus(INSTALL)
        try:
            program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        finally:
            BUS.stop()
        return 0 if program.result.wasSuccessful() else 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
