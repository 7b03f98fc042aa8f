#!/usr/bin/env python3
"""The maker's usage server as the line lab plays it: HTTPS on the server
namespace's address with a certificate of the lab's own test CA.

GET  /usage/policy.json  the bytes of DIR/policy.json (404 without it); when
                         DIR/policy.redirect exists, a 302 to the URL it holds.
POST /usage/upload       the body is stored as DIR/uploads/NNNN.bin; the answer
                         is 200 "Thanks!".
Every request is appended to DIR/requests.log as one JSON line
(method, path with query, bytes received, stored file)."""
import argparse
import http.server
import json
import os
import ssl
import threading

LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TqlxLabUsage/1"

    def log_message(self, fmt, *args):  # the request log below is the record
        pass

    def record(self, received, stored):
        entry = {"method": self.command, "path": self.path, "bytes": received, "file": stored}
        with LOCK, open(os.path.join(self.server.dir, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record(0, "")
        path = self.path.split("?", 1)[0]
        if path != "/usage/policy.json":
            return self.answer(404, b"not here\n")
        redirect = os.path.join(self.server.dir, "policy.redirect")
        if os.path.exists(redirect):
            with open(redirect) as f:
                return self.answer(302, b"moved\n", [("Location", f.read().strip())])
        try:
            with open(os.path.join(self.server.dir, "policy.json"), "rb") as f:
                body = f.read()
        except OSError:
            return self.answer(404, b"no policy\n")
        self.answer(200, body, [("Content-Type", "application/json")])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = b""
        while len(body) < length:
            chunk = self.rfile.read(length - len(body))
            if not chunk:
                break
            body += chunk
        if self.path.split("?", 1)[0] != "/usage/upload":
            self.record(len(body), "")
            return self.answer(404, b"not here\n")
        uploads = os.path.join(self.server.dir, "uploads")
        with LOCK:
            os.makedirs(uploads, exist_ok=True)
            name = "%04d.bin" % (len(os.listdir(uploads)) + 1)
            with open(os.path.join(uploads, name), "wb") as f:
                f.write(body)
        self.record(len(body), name)
        self.answer(200, b"Thanks!\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", required=True)
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    server = http.server.ThreadingHTTPServer((a.addr, a.port), Handler)
    server.dir = a.dir
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(a.dir, "server.pem"), os.path.join(a.dir, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
