#!/usr/bin/env python3
"""A small origin server and proxy for the core's end-to-end tests.

Serves every method on every path with a page: the blocked page for a path
with "blocked" in it, an ok page otherwise; CONNECT opens a tunnel to the
named port on loopback (every host name stands for loopback here). Every
request line it reads is appended to the log file, so a test can tell
whether a request reached it. Listens on :: (IPv4 and IPv6) at the web port
and at the proxy port, and prints "listening" once both are up.

Usage: origin_server.py LOG WEB_PORT PROXY_PORT
"""
import http.server
import select
import socket
import socketserver
import sys
import threading

LOG = sys.argv[1]
LOG_LOCK = threading.Lock()


def note(line):
    with LOG_LOCK:
        with open(LOG, "a", encoding="latin-1") as out:
            out.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def parse_request(self):
        note(self.raw_requestline.decode("latin-1").rstrip("\r\n"))
        return super().parse_request()

    def answer(self, body=True):
        page = b"<html>secret page</html>\n" if "blocked" in self.path else b"<html>ok page</html>\n"
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        if body:
            self.wfile.write(page)

    def do_GET(self):
        self.answer()

    def do_HEAD(self):
        self.answer(False)

    do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = do_GET

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        address = "::1" if host.strip("[]") == "::1" else "127.0.0.1"
        try:
            upstream = socket.create_connection((address, int(port)), timeout=5)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 10)
                if not ready:
                    break
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (upstream if sock is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


servers = [Server(("::", int(sys.argv[2])), Handler), Server(("::", int(sys.argv[3])), Handler)]
for server in servers:
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
