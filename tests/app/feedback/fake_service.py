#!/usr/bin/env python3
"""A stand-in for the maker's feedback service and the analytics endpoint, on 127.0.0.1.

Prints its port on the first line, then serves until its standard input closes. The test steers it
and reads what it saw through /control (POST a JSON object of settings) and /seen (GET).
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

state = {
    "report_reply": {"report_id": "rep_1", "uploads": [], "question": None},
    "report_status": 200,
    "drop_part_once": None,  # a part number whose first try loses its connection half-way
    "analytics_statuses": [],  # one status per batch, then 200
    "answer_status": 200,
}
seen = {"reports": [], "parts": [], "completions": [], "answers": [], "batches": [], "headers": []}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, extra=None):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("content-length", "0"))
        return self.rfile.read(n)

    def do_GET(self):
        if self.path == "/seen":
            with lock:
                self.reply(200, seen)
        else:
            self.reply(404, {"error": "no_route"})

    def do_PUT(self):
        parts = self.path.strip("/").split("/")
        # v1 feedback <rid> attachments <aid> parts <n>
        if len(parts) != 7 or parts[5] != "parts":
            self.reply(404, {"error": "no_route"})
            return
        n = int(parts[6])
        length = int(self.headers.get("content-length", "0"))
        with lock:
            drop = state["drop_part_once"] == n
            if drop:
                state["drop_part_once"] = None
        if drop:
            self.rfile.read(length // 2)
            with lock:
                seen["parts"].append({"report": parts[2], "attachment": parts[4], "n": n, "bytes": length // 2,
                                      "dropped": True})
            self.close_connection = True
            self.connection.shutdown(2)
            return
        data = self.rfile.read(length)
        with lock:
            seen["parts"].append({"report": parts[2], "attachment": parts[4], "n": n, "bytes": len(data),
                                  "first": data[:1].hex(), "dropped": False})
        self.reply(200, {"etag": "e-%s-%d" % (parts[4], n)})

    def do_POST(self):
        data = self.body()
        with lock:
            seen["headers"].append({k.lower(): v for k, v in self.headers.items()})
        if self.path == "/control":
            with lock:
                state.update(json.loads(data))
            self.reply(200, {})
            return
        if self.path == "/v1/feedback":
            with lock:
                seen["reports"].append(json.loads(data))
                self.reply(state["report_status"], state["report_reply"])
            return
        if self.path == "/i/v1/analytics/events":
            body = json.loads(data)
            with lock:
                status = state["analytics_statuses"].pop(0) if state["analytics_statuses"] else 200
                seen["batches"].append({"status": status, "body": body})
            self.reply(status, {} if status != 200 else {"status": "Ok"})
            return
        parts = self.path.strip("/").split("/")
        if len(parts) == 6 and parts[5] == "complete":
            with lock:
                seen["completions"].append({"report": parts[2], "attachment": parts[4], "body": json.loads(data)})
            self.reply(200, {})
            return
        if len(parts) == 4 and parts[3] == "answer":
            with lock:
                seen["answers"].append({"report": parts[2], "body": json.loads(data)})
                self.reply(state["answer_status"], {})
            return
        self.reply(404, {"error": "no_route"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
