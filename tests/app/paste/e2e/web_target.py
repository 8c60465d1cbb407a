#!/usr/bin/env python3
# A <textarea> in Chromium for the paste suite: serves one page on 127.0.0.1 whose textarea posts
# its text back on every input; the text is written to the file argv[1]. Chromium runs as a child
# with the window title argv[2] and a profile folder argv[3], and ends with this process.
import http.server
import os
import signal
import subprocess
import sys
import threading

out, title, profile = sys.argv[1], sys.argv[2], sys.argv[3]
PAGE = f"""<!doctype html><html><head><meta charset="utf-8"><title>{title}</title></head>
<body><textarea id="t" autofocus rows="10" cols="80"></textarea>
<script>
const t = document.getElementById('t');
t.addEventListener('input', () => fetch('/text', {{method: 'POST', body: t.value}}));
window.addEventListener('focus', () => t.focus());
</script></body></html>""".encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(out + ".tmp", "wb") as f:
            f.write(body)
        os.replace(out + ".tmp", out)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/"
browser = next(b for b in ("chromium", "chromium-browser") if subprocess.call(["sh", "-c", f"command -v {b} >/dev/null"]) == 0)
# Chromium keeps its single-instance socket in a folder of the temporary folder, which outlives it
# when it is stopped; the test's own folder holds it instead.
scratch = profile + "-tmp"
os.makedirs(scratch, exist_ok=True)
child = subprocess.Popen([browser, "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                          "--disable-gpu", "--password-store=basic", "--disable-features=Translate",
                          f"--user-data-dir={profile}", f"--app={url}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=scratch))


def stop(*_):
    child.terminate()
    try:
        child.wait(5)
    except subprocess.TimeoutExpired:
        child.kill()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
child.wait()
