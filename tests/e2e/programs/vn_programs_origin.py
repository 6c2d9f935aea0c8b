#!/usr/bin/env python3
"""Origins for the local proxy's real-programs suite, all on 127.0.0.1.

Started by the test with a folder; writes "http https echo wss-echo" port numbers to <folder>/ports once
every listener is up, and serves until it is terminated:
  - every request's method and path appended to <folder>/requests.log;
  - an HTTP and an HTTPS server (certificate and key from the folder) with the same routes:
    /hello, /bytes/<n> (n pattern bytes), /echo (any method: "<method> <length> <sha256>" of the
    body, Content-Length or chunked), /login -> 302 chain with cookies -> /home, /dir/ (a page
    with 50 resources), /files/... (the folder's "files" tree, for git's dumb protocol);
  - a raw TCP echo server (what socat and WebSocket clients reach through CONNECT), which also
    answers a WebSocket handshake and echoes its frames, and the same behind TLS (wss://).
"""
import base64
import hashlib
import http.server
import os
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading

FOLDER = sys.argv[1]
REQUEST_LOG_LOCK = threading.Lock()
PATTERN = bytes((i * 7 + i // 251) % 256 for i in range(1 << 16))


def pattern_bytes(count):
    whole, rest = divmod(count, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


def page_with_resources():
    items = "".join(f'<img src="r{i}.png" width="4" height="4">' for i in range(50))
    return f"<!doctype html><html><head><title>fifty</title></head><body>{items}</body></html>".encode()


# A 1x1 PNG: every resource of the page.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def route(self):
        path = self.path.split("?")[0]
        with REQUEST_LOG_LOCK, open(os.path.join(FOLDER, "requests.log"), "a") as log:
            log.write(f"{self.command} {path}\n")
        if path == "/hello":
            return self.send_body(200, b"hello from the origin\n")
        if path.startswith("/bytes/"):
            return self.send_body(200, pattern_bytes(int(path[7:])), "application/octet-stream")
        if path == "/echo":
            body = self.read_body()
            text = f"{self.command} {len(body)} {hashlib.sha256(body).hexdigest()}\n".encode()
            return self.send_body(200, text)
        if path == "/login":
            return self.send_body(302, b"", extra=[("Location", "/step"), ("Set-Cookie", "a=1; Path=/"),
                                                    ("Set-Cookie", "b=2; Path=/")])
        if path == "/step":
            return self.send_body(302, b"", extra=[("Location", "/home"), ("Set-Cookie", "c=3; Path=/")])
        if path == "/home":
            return self.send_body(200, f"cookies: {self.headers.get('Cookie', '')}\n".encode())
        if path == "/dir":
            return self.send_body(301, b"", extra=[("Location", "/dir/")])
        if path == "/dir/":
            return self.send_body(200, page_with_resources(), "text/html")
        if path.startswith("/dir/r") and path.endswith(".png"):
            return self.send_body(200, PNG, "image/png")
        if path.startswith("/git/"):
            return self.git_backend(path[4:])
        if path.startswith("/files/"):
            local = os.path.realpath(os.path.join(FOLDER, "files", path[7:]))
            if local.startswith(os.path.realpath(os.path.join(FOLDER, "files"))) and os.path.isfile(local):
                with open(local, "rb") as f:
                    return self.send_body(200, f.read(), "application/octet-stream")
        return self.send_body(404, b"not here\n")

    def git_backend(self, path_info):
        """Git's smart protocol (clone and push) through git http-backend, run as a CGI program
        with the body already read (chunked or with its length)."""
        body = self.read_body() if self.command == "POST" else b""
        environment = dict(os.environ, GIT_PROJECT_ROOT=os.path.join(FOLDER, "files"), GIT_HTTP_EXPORT_ALL="1",
                           REMOTE_USER="tester", PATH_INFO=path_info, REQUEST_METHOD=self.command,
                           QUERY_STRING=self.path.partition("?")[2], CONTENT_LENGTH=str(len(body)),
                           CONTENT_TYPE=self.headers.get("Content-Type", ""),
                           HTTP_CONTENT_ENCODING=self.headers.get("Content-Encoding", ""),
                           HTTP_GIT_PROTOCOL=self.headers.get("Git-Protocol", ""))
        output = subprocess.run(["git", "http-backend"], input=body, env=environment, capture_output=True).stdout
        separator = b"\r\n\r\n" if b"\r\n\r\n" in output else b"\n\n"
        head, _, answer = output.partition(separator)
        status, fields = 200, []
        for line in head.decode().splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                fields.append((name, value.strip()))
        content_type = dict((n.lower(), v) for n, v in fields).get("content-type", "text/plain")
        return self.send_body(status, answer, content_type,
                              [(n, v) for n, v in fields if n.lower() != "content-type"])

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_PROPFIND = route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def websocket_echo(connection, first):
    head = first
    while b"\r\n\r\n" not in head:
        more = connection.recv(4096)
        if not more:
            return
        head += more
    key = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n") if line.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    stream = connection.makefile("rb")
    while True:
        header = stream.read(2)
        if len(header) < 2:
            return
        opcode, length = header[0] & 0x0F, header[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", stream.read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", stream.read(8))[0]
        mask = stream.read(4) if header[1] & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(stream.read(length)))
        if opcode == 8:
            connection.sendall(b"\x88\x00")
            return
        size = len(data)
        prefix = bytes([0x80 | opcode]) + (bytes([size]) if size < 126 else
                                           b"\x7e" + struct.pack(">H", size) if size < 65536 else
                                           b"\x7f" + struct.pack(">Q", size))
        connection.sendall(prefix + data)


def echo_connection(connection):
    with connection:
        first = connection.recv(65536)
        if first.startswith(b"GET ") and b"websocket" in first.lower():
            return websocket_echo(connection, first)
        while first:
            connection.sendall(first)
            first = connection.recv(65536)
        connection.shutdown(socket.SHUT_WR)


def serve_echo(listener):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=echo_connection, args=(connection,), daemon=True).start()


def tls_echo_connection(connection, context):
    try:
        connection = context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError):
        connection.close()
        return
    echo_connection(connection)


def serve_tls_echo(listener, context):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=tls_echo_connection, args=(connection, context), daemon=True).start()


def main():
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "origin.crt"), os.path.join(FOLDER, "origin.key"))
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    echo = socket.socket()
    echo.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    echo.bind(("127.0.0.1", 0))
    echo.listen(256)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=serve_echo, args=(echo,), daemon=True).start()
    secure_echo = socket.socket()
    secure_echo.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    secure_echo.bind(("127.0.0.1", 0))
    secure_echo.listen(256)
    threading.Thread(target=serve_tls_echo, args=(secure_echo, context), daemon=True).start()
    ports = (f"{plain.server_address[1]} {secure.server_address[1]} {echo.getsockname()[1]} "
             f"{secure_echo.getsockname()[1]}\n")
    with open(os.path.join(FOLDER, "ports.tmp"), "w") as f:
        f.write(ports)
    os.rename(os.path.join(FOLDER, "ports.tmp"), os.path.join(FOLDER, "ports"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
