"""A real Chromium against the real companion: a page served from another port of 127.0.0.1
reaches none of the companion's routes, while a page of the companion's own origin still does.

Usage: browser_origin_test.py COMPANION_EXE

The companion needs its fixed port, so the test runs in a network namespace of its own (with
its own loopback): the companion, the other page's server and the browser all live there.
Exit status 77 (a skip) only when no network namespace can be made here.
"""

import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from browser_harness import (CHROMEDRIVER, CHROMIUM, COMPANION, INSIDE, call, check, fail,
                             reenter_in_namespace, start_browser, start_companion,
                             wait_for_end)

FORBIDDEN = '{"ok": false, "error": "origen no permitido"}'
TURBO_CODE = "TURBO-DE-PRUEBA"
# The other page's script: each attempt records how the browser let it end. "no-cors"
# requests go out without a preflight but their answer is hidden from the page, so the test
# judges them by what they would have changed.
PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>otra app</title></head>
<body><pre id="results"></pre>
<script>
const COMPANION = "%(companion)s";
const JOB_BODY = %(job_body)s;
const JOB_ID = "%(job_id)s";
async function attempt(name, url, init) {
  try {
    const r = await fetch(url, init);
    if (r.type === "opaque") return {name, outcome: "opaque"};
    return {name, outcome: "answered", status: r.status, body: await r.text()};
  } catch (e) {
    return {name, outcome: "failed", error: String(e)};
  }
}
(async () => {
  const body = JSON.stringify(JOB_BODY);
  const results = [
    await attempt("GET own server", "/ok.txt"),
    await attempt("GET /ping", COMPANION + "/ping"),
    await attempt("GET /ping (localhost)", "http://localhost:8934/ping"),
    await attempt("GET /activation-code", COMPANION + "/activation-code"),
    await attempt("POST /aplicar (text/plain)", COMPANION + "/aplicar",
                  {method: "POST", body}),
    await attempt("POST /aplicar (application/json, preflight)", COMPANION + "/aplicar",
                  {method: "POST", body, headers: {"Content-Type": "application/json"}}),
    await attempt("POST /aplicar (no-cors)", COMPANION + "/aplicar",
                  {method: "POST", body, mode: "no-cors"}),
    await attempt("GET /estado/<id>", COMPANION + "/estado/" + JOB_ID),
    await attempt("GET /progreso/<id>", COMPANION + "/progreso/" + JOB_ID),
    await attempt("POST /cancelar/<id>", COMPANION + "/cancelar/" + JOB_ID, {method: "POST"}),
    await attempt("POST /activation-code (no-cors)", COMPANION + "/activation-code",
                  {method: "POST", body: JSON.stringify({code: "DE-LA-PAGINA"}),
                   mode: "no-cors"}),
  ];
  document.getElementById("results").textContent = JSON.stringify(results);
  document.body.dataset.done = "1";
})();
</script></body></html>
"""


def serve_other_page(html):
    """Serves the page and a small text file from a free port of 127.0.0.1."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            content = {"/": (html, "text/html"), "/ok.txt": ("ok", "text/plain")}.get(self.path)
            if content is None:
                self.send_error(404)
                return
            data = content[0].encode()
            self.send_response(200)
            self.send_header("Content-Type", content[1] + "; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def renders(home):
    return sorted(glob.glob(os.path.join(home, "**", "vimbal_*"), recursive=True))


def run(exe):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    with tempfile.TemporaryDirectory() as work:
        home, tmp, profile = (os.path.join(work, name) for name in ("home", "tmp", "profile"))
        for folder in (home, tmp, profile):
            os.mkdir(folder)
        clip = os.path.join(work, "clip.mp4")
        subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=160x120:rate=30:duration=1", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", clip], check=True)
        job_body = {"hyperlapse_only": True, "clip_file_path": clip, "source_start_frame": 0,
                    "source_end_frame": 30, "source_fps": 30, "hyperlapse_speed": 2}

        companion = start_companion(exe, home, tmp)
        driver = None
        try:
            # What the other page will look for: a stored Turbo code and a finished job.
            check(call("POST", "/activation-code", {"code": TURBO_CODE})[0] == 200,
                  "storing the Turbo code")
            status, accepted = call("POST", "/aplicar", {"hyperlapse_only": True})
            check(status == 202, "a job without browser headers answered %d" % status)
            ended = wait_for_end(accepted["job_id"])

            server = serve_other_page(PAGE % {"companion": COMPANION,
                                              "job_body": json.dumps(job_body),
                                              "job_id": accepted["job_id"]})
            page = "http://127.0.0.1:%d/" % server.server_address[1]
            driver = start_browser(profile)
            driver.get(page)
            WebDriverWait(driver, 60).until(
                lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-done") == "1")
            results = json.loads(driver.find_element(By.ID, "results").text)
            for row in results:
                print("page on another port: %-45s %s" % (
                    row["name"],
                    "%d %s" % (row["status"], row["body"]) if row["outcome"] == "answered"
                    else row["outcome"]))

            own, attempts = results[0], results[1:]
            check(own["outcome"] == "answered" and own["body"] == "ok",
                  "the page could not fetch from its own server: %s" % own)
            for row in attempts:
                refused = row["outcome"] == "failed" or (
                    row["outcome"] == "answered" and row["status"] == 403
                    and row["body"] == FORBIDDEN)
                hidden = row["outcome"] == "opaque" and "no-cors" in row["name"]
                check(refused or hidden, "the page reached the companion: %s" % row)

            # The companion's own page: opened by address, then calling its own routes.
            driver.get(COMPANION + "/ping")
            check("talvora-brindo-companion" in driver.find_element(By.TAG_NAME, "body").text,
                  "the companion's address did not show the ping answer")
            answers = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const body = JSON.stringify(arguments[0]);
                (async () => {
                  const code = await fetch("/activation-code").then(r => r.json());
                  const job = await fetch("/aplicar", {
                      method: "POST", body, headers: {"Content-Type": "application/json"}});
                  done({code, job_status: job.status, job: await job.json()});
                })().catch(e => done({error: String(e)}));
            """, job_body)
            print("companion's own page: %s" % json.dumps(answers))
            check(answers.get("code") == {"ok": True, "code": TURBO_CODE},
                  "the own page could not read the Turbo code: %s" % answers)
            check(answers.get("job_status") == 202, "the own page could not start a job")
            done = wait_for_end(answers["job"]["job_id"])
            check(done["status"] == "done", "the own page's job: %s" % done)
            own_render = done["result"]["render_path"]

            # Nothing the other page sent was acted on: the only render is the own page's job
            # (a job the page started before it would have ended by now too), the finished
            # job is as it was and the Turbo code is unchanged.
            time.sleep(2)
            check(renders(home) == [own_render],
                  "renders %s, expected only %s" % (renders(home), own_render))
            check(call("GET", "/estado/" + accepted["job_id"]) == (200, ended),
                  "the finished job changed")
            check(call("GET", "/activation-code") == (200, {"ok": True, "code": TURBO_CODE}),
                  "the Turbo code changed")
        finally:
            if driver is not None:
                driver.quit()
            companion.terminate()
            companion.wait(timeout=30)
    print("PASS")
    return 0


def main():
    if len(sys.argv) != 2:
        fail("usage: browser_origin_test.py COMPANION_EXE")
    exe = os.path.abspath(sys.argv[1])
    if os.environ.get(INSIDE) == "1":
        return run(exe)
    # The browser is part of the machine's set-up: its absence is a failure, not a skip.
    for tool in (CHROMIUM, CHROMEDRIVER):
        check(shutil.which(tool) is not None, "%s is missing (make deps installs it)" % tool)
    try:
        import selenium  # noqa: F401
    except ImportError:
        fail("python3-selenium is missing for %s (make deps installs it)" % sys.executable)
    return reenter_in_namespace([os.path.abspath(__file__), exe])


if __name__ == "__main__":
    sys.exit(main())
