#!/usr/bin/env python3
"""Stand-in pages for the side windows on 127.0.0.1:17600 (usage: stub_pages.py PORT [DELAY]):
every path answers a small HTML card with a transparent background around it. The port is taken
at once ("bound" on standard output then); connections are refused for DELAY seconds, then
answered."""
import http.server
import sys
import time

PAGE = b"""<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
.card { margin: 8px; height: calc(100vh - 16px); border-radius: 14px; background: #ffb1cf; color: #121114;
        font: 600 18px sans-serif; display: flex; align-items: center; justify-content: center; }
</style></head><body><div class="card">%s</div></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE % self.path.encode()
        self.send_response(200)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler, bind_and_activate=False)
server.server_bind()
print("bound", flush=True)
time.sleep(float(sys.argv[2]) if len(sys.argv) > 2 else 0)
server.server_activate()
server.serve_forever()
