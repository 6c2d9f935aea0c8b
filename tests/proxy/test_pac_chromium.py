#!/usr/bin/env python3
"""The proxy-script functions against headless Chromium, at the same moment, on this machine.

One Chromium run loads a page whose images live on hosts case0.test, case1.test, ...; the proxy
script answers for host caseN.test with proxy A when expression N is true, else with proxy B, so
the two proxies on 127.0.0.1 learn every answer Chromium's engine gave. The same expressions then
run through libvnjsproxy.so (loaded with ctypes, as the server loads it by name), and every
difference is a failure. Dates and times are taken from today, so both engines see the same
clock; a run that straddles a change of the hour is repeated once.

Exit status 77 (skipped) when Chromium is not installed.
"""
import argparse
import base64
import ctypes
import datetime
import http.server
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading

MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
DAYS = ["MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"]


def expressions(now):
    """The cases: fixed ones, and date and time forms around the present moment."""
    day, month, hour = now.day, MONTHS[now.month - 1], now.hour
    next_month = MONTHS[now.month % 12]
    previous_month = MONTHS[(now.month - 2) % 12]
    weekday, next_weekday = DAYS[now.weekday()], DAYS[(now.weekday() + 1) % 7]
    return [
        "isPlainHostName('www')", "isPlainHostName('www.example.com')", "isPlainHostName('fe80::1')",
        "dnsDomainIs('www.example.com', '.example.com')", "dnsDomainIs('example.com', '.example.com')",
        "localHostOrDomainIs('www', 'www.example.com')", "localHostOrDomainIs('www.google', 'www.google.com')",
        "localHostOrDomainIs('home.example.com', 'www.example.com')",
        "dnsDomainLevels('www.example.com') === 2",
        "isInNet('10.1.2.3', '10.1.2.3', '255.255.0.0')", "isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')",
        "isInNet('255.255.255.255', '255.255.255.0', '255.255.255.0')", "isInNet('10.1.2.3', '10.1', '255.255.0.0')",
        "isInNet('127.0.0.1', '127.0.0.0', '255.0.0.0')",
        "shExpMatch('www.abcdomain.com', '(*.abcdomain.com|abcdomain.com)')",
        "shExpMatch('abcdomain.com', '(*.abcdomain.com|abcdomain.com)')",
        "shExpMatch('host7.example', 'host[0-9].example')", "shExpMatch('hostx.example', 'host[0-9].example')",
        "shExpMatch('http://x.org/aXb', '*/a.b')", "shExpMatch('ab', 'a?')", "shExpMatch('a', 'a?')",
        "shExpMatch('ABC', 'abc')", "shExpMatch('aaa', 'a+')",
        "convert_addr('10.1.2.3') === 167838211",
        "dnsResolve('127.0.0.1') === '127.0.0.1'", "isResolvable('127.0.0.1')",
        "[1, 2, 3].includes(2) && Object.entries({a: 1}).length === 1 && '5'.padStart(2, '0') === '05'",
        "new Date('Tue Mar 03 2009').getDate() === 3",
        "(() => { let [a, {b = 2} = {}] = [1]; return `${a}${b}` === '12'; })()",
        "dateRange(%d)" % day, "dateRange('%d')" % day, "dateRange(%d, 'GMT')" % day,
        "dateRange('%s')" % month, "dateRange('%s')" % month.lower(), "dateRange(%d)" % now.year,
        "dateRange('%s', '%s')" % (month, next_month), "dateRange('%s', '%s')" % (next_month, month),
        "dateRange('%s', '%s')" % (next_month, previous_month),
        "dateRange(%d, '%s')" % (day, month), "dateRange(%d, '%s')" % (max(day - 1, 1), month),
        "dateRange(%d, '%s')" % (min(day + 1, 28), month), "dateRange('%d', '%d')" % (day, min(day + 1, 31)),
        "dateRange(1, '%s', %d)" % (month, now.year), "dateRange(1, '%s', %d)" % (next_month, now.year + 1),
        "dateRange(1, '%s', %d, 1, '%s', %d)" % (month, now.year, month, now.year + 1),
        "dateRange(1, '%s', %d, 1, '%s', %d)" % (month, now.year + 1, month, now.year),
        "dateRange(%d, %d)" % (now.year - 1, now.year + 1), "dateRange(%d, %d)" % (now.year + 1, now.year - 1),
        "timeRange(%d)" % hour, "timeRange(%d)" % ((hour + 1) % 24), "timeRange(%d, 'GMT')" % hour,
        "timeRange(0, 23)", "timeRange('0', '23')", "timeRange(%d, %d)" % ((hour + 1) % 24, hour),
        "timeRange(%d, 0, %d, 59)" % (hour, hour), "timeRange(%d, 0, 0, %d, 59, 59)" % (hour, hour),
        "weekdayRange('%s')" % weekday, "weekdayRange('%s')" % next_weekday,
        "weekdayRange('%s', '%s')" % (next_weekday, weekday), "weekdayRange('%s')" % weekday.lower(),
    ]


class Proxy(socketserver.ThreadingTCPServer):
    """Answers every request with an image-less 200 and remembers the hosts it was asked for."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, page):
        self.hosts, self.page = set(), page
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        host = self.headers.get("Host", "").split(":")[0]
        self.server.hosts.add(host)
        body = self.server.page.encode() if host == "page.test" else b""
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if body else "image/png")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def proxy_script(cases, a, b):
    lines = ["function FindProxyForURL(url, host) {",
             "  if (host === 'page.test') return 'PROXY 127.0.0.1:%d';" % a]
    for number, expression in enumerate(cases):
        lines.append("  if (host === 'case%d.test') { try { return (%s) ? 'PROXY 127.0.0.1:%d' : 'PROXY 127.0.0.1:%d'; }"
                     " catch (e) { return 'PROXY 127.0.0.1:%d'; } }" % (number, expression, a, b, b))
    lines += ["  return 'DIRECT';", "}"]
    return "\n".join(lines)


def chromium_answers(chromium, cases):
    page = "<html><body>%s</body></html>" % "".join(
        '<img src="http://case%d.test/i.png">' % n for n in range(len(cases)))
    a, b = Proxy(page), Proxy(page)
    try:
        script = proxy_script(cases, a.server_address[1], b.server_address[1])
        url = "data:application/x-ns-proxy-autoconfig;base64," + base64.b64encode(script.encode()).decode()
        with tempfile.TemporaryDirectory() as profile:
            subprocess.run([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + profile, "--proxy-pac-url=" + url, "--virtual-time-budget=5000",
                            "--dump-dom", "http://page.test/"],
                           capture_output=True, timeout=120, check=False)
        answers = []
        for n in range(len(cases)):
            host = "case%d.test" % n
            answers.append(True if host in a.hosts else False if host in b.hosts else None)
        return answers
    finally:
        a.shutdown()
        b.shutdown()


class Engine:
    """libvnjsproxy.so through its three entry points, with no host helpers but the address ones."""

    class Buffer(ctypes.Structure):
        _fields_ = [("script", ctypes.c_char_p), ("length", ctypes.c_uint32)]

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)

    def answers(self, cases):
        script = proxy_script(cases, 1, 2).encode()
        context = ctypes.c_void_p()
        buffer = Engine.Buffer(script, len(script))
        resolvable = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)(lambda host: 1 if host == b"127.0.0.1" else 0)
        resolve = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32))(
            self._resolve)
        helpers = (ctypes.c_void_p * 4)(ctypes.cast(resolvable, ctypes.c_void_p), None, ctypes.cast(resolve, ctypes.c_void_p),
                                        None)
        if not self.lib.InternetInitializeAutoProxyDll(0, None, None, helpers, ctypes.byref(buffer), ctypes.byref(context)):
            raise RuntimeError("the engine did not load the script")
        try:
            result = []
            for n in range(len(cases)):
                url, host = b"http://case%d.test/i.png" % n, b"case%d.test" % n
                answer, length = ctypes.c_char_p(), ctypes.c_uint32()
                ok = self.lib.InternetGetProxyInfo(context, url, len(url), host, len(host), ctypes.byref(answer),
                                                   ctypes.byref(length))
                result.append(None if not ok else answer.value == b"PROXY 127.0.0.1:1")
            return result
        finally:
            self.lib.InternetDeInitializeAutoProxyDll(context, None, 0)

    @staticmethod
    def _resolve(host, buffer, size):
        if host != b"127.0.0.1" or size[0] < 10:
            return 12007
        ctypes.memmove(buffer, b"127.0.0.1\0", 10)
        size[0] = 9
        return 0


def compare(chromium, engine):
    start = datetime.datetime.now()
    cases = expressions(start)
    theirs = chromium_answers(chromium, cases)
    ours = engine.answers(cases)
    if datetime.datetime.now().hour != start.hour:
        return None
    return [(case, t, o) for case, t, o in zip(cases, theirs, ours) if t != o], len(cases)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    arguments = parser.parse_args()
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium not installed: skipped")
        return 77
    engine = Engine(arguments.library)
    outcome = compare(chromium, engine) or compare(chromium, engine)
    differences, count = outcome
    for case, theirs, ours in differences:
        print("difference: %s: Chromium %s, ours %s" % (case, theirs, ours))
    print("%d passed, %d failed" % (count - len(differences), len(differences)))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
