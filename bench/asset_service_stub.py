#!/usr/bin/env python3
"""A visual-assets service that answers at once, for node_submission_bench.sh.

Answers "prepare-detail" with the one image the benchmark's package lists and
every other operation (the lifecycle of a mint) with {"result":{"assetGeneration":1}}; prints its port on the first line.
"""
import base64
import hashlib
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Prepared bytes must begin as their media type says.
IMAGE = b"\x89PNG\r\n\x1a\n" + b"benchmark image bytes"
DIGEST = hashlib.sha256(IMAGE).hexdigest()
PREPARED = json.dumps({"result": {
    "detail": {"assets": [{"assetId": "picture", "digestSha256": DIGEST, "mediaType": "image/png",
                           "byteLength": len(IMAGE), "provenance": {"source": "user", "fileName": "picture.png"}}]},
    "contents": [{"digestSha256": DIGEST, "contentBase64": base64.b64encode(IMAGE).decode()}]}}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        envelope = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        body = PREPARED if envelope["operation"]["kind"] == "prepare-detail" else b'{"result":{"assetGeneration":1}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--digest":
        print(DIGEST)
        sys.exit(0)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
