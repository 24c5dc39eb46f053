"""What the real-browser tests share: the network namespace they run in, the real companion
with a private home, requests without browser headers, and Debian's Chromium driven by
chromedriver. Run by Debian's own Python, whose python3-selenium it uses."""

import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

SKIP = 77
INSIDE = "BRINDO_BROWSER_TEST_IN_NETNS"
COMPANION = "http://127.0.0.1:8934"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Without the background-networking flags Chromium keeps trying hosts this machine can't reach.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def reenter_in_namespace(argv):
    """Runs this script again inside a new network namespace with loopback up."""
    inner = ["sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable] + argv
    env = dict(os.environ, **{INSIDE: "1"})
    # Root makes a plain network namespace; elsewhere a user namespace may allow one.
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        probe = subprocess.run(unshare + ["true"], capture_output=True)
        if probe.returncode == 0:
            return subprocess.run(unshare + inner, env=env).returncode
    print("SKIP: no network namespace can be made here (unshare -n is not permitted)")
    return SKIP


def call(method, path, body=None):
    """A request without any browser header, as the panel or curl sends it."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(COMPANION + path, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def wait_for_end(job_id):
    for _ in range(600):
        status, body = call("GET", "/estado/" + job_id)
        check(status == 200, "estado of %s answered %d" % (job_id, status))
        if body["status"] != "running":
            return body
        time.sleep(0.1)
    fail("job %s still running after 60 s" % job_id)


def start_companion(exe, home, tmp):
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "LOCALAPPDATA")}
    env.update(HOME=home, TMPDIR=tmp)
    companion = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, text=True)
    line = companion.stdout.readline()
    check(line == "Talvora Brindo -- app companera escuchando en %s\n" % COMPANION,
          "companion start line: %r" % line)
    return companion


def start_browser(profile, extra_flags=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS + list(extra_flags) + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    return driver
