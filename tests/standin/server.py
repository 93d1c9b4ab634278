#!/usr/bin/env python3
"""Stand-in for the maker's service, the map service and the data host, on loopback.

  python3 tests/standin/server.py [--port N] [--dir DIR]

Makes one test region (see fixtures.py; with --second-region two) in DIR (a temporary folder by
default) and serves:
  GET  /v1/regions                    the map catalogue: {"regions": [...]}
  GET  /map-tiles/{code}.pmtiles      region map files (HEAD and byte ranges too)
  GET  /routing/{region}_routing.tar  routing tiles
  GET  /address/addr_{region}.zip, /poi/poi_{region}.zip   zipped search databases
  GET  /address/{region}.addr.bin, /poi/{region}.poi.json.gz  address file and places index
  GET  /api/v1/events/recent          disaster events (a fixed sample)
  GET  /api/v1/alerts/history         the alerts of the account whose token is ACCOUNT_TOKEN, given as
                                      "Authorization: Bearer ..."; 401 without it or with another token
  GET  /api/v1/health                 200 while online
Prints "listening on http://127.0.0.1:PORT" once ready. Tests may also serve the same over HTTPS
with a certificate of their own (`serve_https`), for the program's HTTP add-on, which speaks only
https to its allowed hosts; the catalogue's file addresses stay on the plain origin. Control for tests:
  POST /_control/offline              every later request is refused (the network is gone)
  POST /_control/online
  POST /_control/raise-version        the catalogue lists the region with its version raised by one
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402

EVENTS = [{"id": "evt-1", "event_type": "flood", "title": "Flood warning for Gridton", "description": "Grid Pond is rising.",
           "severity": 3, "latitude": 38.8948, "longitude": -77.0235, "magnitude": None, "source": "stand-in",
           "event_time": "2026-01-01T00:00:00Z", "created_at": "2026-01-01T00:00:00Z"}]

# The account the stand-in knows, and the alerts sent to it.
ACCOUNT_TOKEN = "standin-account-token-7f3a"
ALERTS = [{"id": "alert-1", "event_id": "evt-1", "alert_level": "warning", "title": "Flood warning for your area",
           "message": "Grid Pond is rising; keep away from the low streets.", "created_at": "2026-01-01T00:05:00Z"}]


class StandIn:
    def __init__(self, root, port=0, second_region=False):
        self.root = root
        self.offline = False
        self.requests = []
        self.https_requests = []
        self.version = 1
        self.account_token = ACCOUNT_TOKEN
        self.history_authorizations = []  # the Authorization header of every alert-history request
        self.https = None
        self.entry = fixtures.make_region(root)
        # A test of searches across regions asks for a second one in the catalogue.
        self.entries = [self.entry] + ([fixtures.make_region(root, fixtures.SECOND_REGION)] if second_region else [])
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                if self.path == "/_control/offline":
                    standin.offline = True
                elif self.path == "/_control/online":
                    standin.offline = False
                elif self.path == "/_control/raise-version":
                    standin.version += 1
                self.answer(204, b"", "text/plain")

            def do_HEAD(self):
                self.do_GET(head=True)

            def do_GET(self, head=False):
                standin.requests.append(self.path)
                if isinstance(self.connection, ssl.SSLSocket):
                    standin.https_requests.append(self.path)
                if standin.offline:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                path = self.path.split("?")[0]
                if path == "/v1/regions":
                    entries = [dict(e, url=standin.base + e["path"], version=standin.version) for e in standin.entries]
                    for entry in entries:
                        del entry["path"]
                    return self.answer(200, json.dumps({"regions": entries}).encode(), "application/json", head)
                if path == "/api/v1/events/recent":
                    body = {"events": EVENTS, "total_count": len(EVENTS)}
                    return self.answer(200, json.dumps(body).encode(), "application/json", head)
                if path == "/api/v1/alerts/history":
                    given = self.headers.get("Authorization")
                    standin.history_authorizations.append(given)
                    if given != f"Bearer {standin.account_token}":
                        body = {"error": "unauthorized"}
                        return self.answer(401, json.dumps(body).encode(), "application/json", head)
                    return self.answer(200, json.dumps({"alerts": ALERTS}).encode(), "application/json", head)
                if path == "/api/v1/health":
                    return self.answer(200, b'{"status":"ok"}', "application/json", head)
                full = os.path.normpath(os.path.join(standin.root, path.lstrip("/")))
                if not full.startswith(standin.root + os.sep) or "/work/" in path or not os.path.isfile(full):
                    return self.answer(404, b"not found", "text/plain", head)
                body = open(full, "rb").read()
                ranged = self.headers.get("Range", "")
                if ranged.startswith("bytes="):
                    first, _, last = ranged[6:].partition("-")
                    first, last = int(first), min(int(last or len(body) - 1), len(body) - 1)
                    self.send_response(206)
                    self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
                    return self.finish_body(body[first:last + 1], "application/octet-stream", head)
                return self.answer(200, body, "application/octet-stream", head)

            def answer(self, status, body, kind, head=False):
                self.send_response(status)
                self.finish_body(body, kind, head)

            def finish_body(self, body, kind, head):
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                if not head:
                    self.wfile.write(body)

        self.handler = Handler
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_port}"

    def serve_https(self, cert, key):
        """Serves the same on a second loopback port over TLS; answers that port."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.handler)
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        threading.Thread(target=self.https.serve_forever, daemon=True).start()
        return self.https.server_port

    def start(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        for server in (self.server, self.https):
            if server is not None:
                server.shutdown()
                server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--dir")
    parser.add_argument("--second-region", action="store_true", help="a second region in the catalogue")
    args = parser.parse_args()
    root = os.path.abspath(args.dir or tempfile.mkdtemp(prefix="tovra-standin-"))
    os.makedirs(root, exist_ok=True)
    standin = StandIn(root, args.port, second_region=args.second_region)
    print(f"listening on {standin.base} (files in {root})", flush=True)
    try:
        standin.server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
