#!/usr/bin/env python3
"""A small receiving API for the demo: listens on 127.0.0.1 only, answers
every POST with 200 and prints what arrived (target, authorization, content
type, and the JSON document or the multipart fields).

    demo_receiver.py --port-file FILE [--port N]

The chosen port is written to FILE once the server listens.
"""
import argparse
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def multipart_fields(body: bytes, content_type: str):
    """Yields (headers text, content bytes) for each part of a form."""
    boundary = None
    for param in content_type.split(";")[1:]:
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return
    delimiter = b"--" + boundary.encode()
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk.removeprefix(b"\r\n").removesuffix(b"\r\n")
        head, _, content = chunk.partition(b"\r\n\r\n")
        yield head.decode("utf-8", "replace"), content


PRINT_LOCK = threading.Lock()


class Receiver(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        ctype = self.headers.get("Content-Type", "")
        lines = [
            f"POST {self.path} ({length} bytes)",
            f"  Authorization: {self.headers.get('Authorization', '(none)')}",
            f"  Content-Type: {ctype}",
        ]
        if ctype.startswith("application/json"):
            try:
                doc = json.loads(body)
                lines += ["  " + l for l in json.dumps(doc, indent=2, ensure_ascii=False).splitlines()]
            except ValueError as e:
                lines.append(f"  (not JSON: {e})")
        elif ctype.startswith("multipart/form-data"):
            for head, content in multipart_fields(body, ctype):
                disposition = next((h for h in head.split("\r\n") if h.lower().startswith("content-disposition")), head)
                if b"\0" in content or content.startswith(b"%PDF"):
                    kind = "PDF" if content.startswith(b"%PDF") else "binary"
                    lines.append(f"  part [{disposition}]: {len(content)} bytes, {kind}")
                else:
                    lines.append(f"  part [{disposition}]: {content.decode('utf-8', 'replace')!r}")
        # Requests arrive on several threads at once: one write per request.
        with PRINT_LOCK:
            sys.stdout.write("\n".join(lines) + "\n\n")
            sys.stdout.flush()

        reply = b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, fmt, *args):
        pass  # the request summary above is the log


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Receiver)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    # Renamed into place so a reader never sees a half-written port.
    os.replace(args.port_file + ".tmp", args.port_file)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
