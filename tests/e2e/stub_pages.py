#!/usr/bin/env python3
"""Stand-in pages for the side windows on 127.0.0.1:17600 (usage: stub_pages.py PORT): every
path answers a small HTML card with a transparent background around it."""
import http.server
import sys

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


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
