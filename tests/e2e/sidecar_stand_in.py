#!/usr/bin/env python3
"""A stand-in for the Agones SDK sidecar: answers every request with an empty JSON object and
prints one line per request, "METHOD PATH BODY", for the test to read.

Options: --port N (0 picks a free one), --refuse PATH (answered with 500, as a sidecar whose
feature for that path is off)."""
import argparse
import http.server
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--refuse", action="append", default=[])
    options = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8") if length else ""
            print(self.command, self.path, body, flush=True)
            refused = self.path in options.refuse
            reply = b'{"error":"refused"}' if refused else b"{}"
            self.send_response(500 if refused else 200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        do_GET = do_POST = do_PUT = answer

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", options.port), Handler)
    print("listening", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
