"""A real Chromium drives the panel page the companion serves, against the real companion:
reading a clip, planning, rendering and playing the render, cancelling a render, a missing
file and the companion going away.

Usage: browser_panel_test.py COMPANION_EXE SCREENSHOT_DIR

The companion needs its fixed port, so the test runs in a network namespace of its own (with
its own loopback) where the companion and the browser both live. A screenshot of each state
the editor sees is left in SCREENSHOT_DIR. Exit status 77 (a skip) only when no network
namespace can be made here.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

from browser_harness import (CHROMEDRIVER, CHROMIUM, COMPANION, INSIDE, call, check, fail,
                             reenter_in_namespace, start_browser, start_companion,
                             wait_for_end)

SHOTS = ""  # where the screenshots go, from the command line
# A tall window shows the whole page; the render plays without a click.
PANEL_FLAGS = ["--window-size=1100,1600", "--autoplay-policy=no-user-gesture-required"]
# A grey clip where a red box crosses the frame in its middle seconds: the motion there is
# what the planner picks a ramp for.
MOVING_BOX = ("color=c=gray:s=320x180:r=30:d={d}[bg];color=c=red:s=60x60:r=30:d={d}[box];"
              "[bg][box]overlay=x='if(between(t,2,4),(t-2)*120,0)':y=60:shortest=1")


def make_clip(path, seconds, size=None):
    graph = MOVING_BOX.format(d=seconds)
    if size:
        graph = "testsrc2=size=%s:rate=30:duration=%d" % (size, seconds)
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", graph, "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", path], check=True)


def duration_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "default=nw=1:nk=1", path], capture_output=True, text=True,
                         check=True).stdout
    return float(out)


def wait(driver, seconds, condition, what):
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda d: condition())
    except Exception:
        shot = os.path.join(SHOTS, "fallo.png")
        driver.save_screenshot(shot)
        fail("%s (page at failure: %s; error box: %r; stage: %r)" % (
            what, shot, text_of(driver, "error-texto"), text_of(driver, "etapa")))


def text_of(driver, element_id):
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
        element_id)


def shown(driver, element_id):
    return driver.execute_script(
        "const e = document.getElementById(arguments[0]); return !!e && !e.hidden &&"
        " getComputedStyle(e).display !== 'none';", element_id)


def set_clip(driver, path):
    from selenium.webdriver.common.by import By
    field = driver.find_element(By.ID, "ruta")
    field.clear()
    field.send_keys(path)


def renders_in(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def run(exe):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import Select

    with tempfile.TemporaryDirectory() as work:
        home, tmp, profile = (os.path.join(work, name) for name in ("home", "tmp", "profile"))
        for folder in (home, tmp, profile):
            os.mkdir(folder)
        renders = os.path.join(home, "Videos", "Talvora Brindo")
        clip = os.path.join(work, "caja.mp4")
        long_clip = os.path.join(work, "largo.mp4")
        make_clip(clip, 6)
        make_clip(long_clip, 40, size="1280x720")

        companion = start_companion(exe, home, tmp)
        driver = None
        try:
            driver = start_browser(profile, PANEL_FLAGS)
            started = time.monotonic()
            driver.get(COMPANION + "/")
            check(driver.current_url == COMPANION + "/panel/index.html",
                  "/ led to %s" % driver.current_url)
            wait(driver, 20, lambda: driver.find_elements(By.ID, "ruta")
                 and driver.find_element(By.ID, "planear").is_enabled(),
                 "the page never saw the companion")
            check(not shown(driver, "sin-companion"), "the offline notice shows while online")

            # Plan: the clip's rate and length come from /medio, the ramps from the record.
            set_clip(driver, clip)
            Select(driver.find_element(By.CSS_SELECTOR, '[data-choice="mode"]')).select_by_value(
                "SPORTS")
            driver.find_element(By.ID, "planear").click()
            wait(driver, 60, lambda: driver.find_elements(By.CSS_SELECTOR, "#plan .rampa"),
                 "no ramp was drawn")
            check(text_of(driver, "medio-info") == "320x180, 180 cuadros a 30 cps, sin sonido",
                  "clip info: %r" % text_of(driver, "medio-info"))
            check(text_of(driver, "clip-resumen").endswith("cuadros 0 a 180 a 30 cps"),
                  "clip summary: %r" % text_of(driver, "clip-resumen"))
            body = driver.execute_script(
                "const p = window.talvoraPanel;"
                " return TalvoraPanel.buildBody(p.state.clip, p.choices, {plan: true});")
            check(body["mode"] == "SPORTS" and body["solo_plan"] and body["source_end_frame"] == 180
                  and body["source_fps"] == 30, "the page's job body: %s" % body)
            status, accepted = call("POST", "/aplicar", body)
            check(status == 202, "the same plan job answered %d" % status)
            record = wait_for_end(accepted["job_id"])
            check(record["status"] == "done", "the same plan job: %s" % record)
            spans = [(r["start_seconds"], r["end_seconds"]) for r in record["result"]["ramps"]]
            drawn = [(float(e.get_attribute("data-inicio")), float(e.get_attribute("data-fin")))
                     for e in driver.find_elements(By.CSS_SELECTOR, "#plan .rampa")]
            check(len(spans) >= 1 and len(drawn) == len(spans) and all(
                abs(a - c) < 1e-6 and abs(b - d) < 1e-6 for (a, b), (c, d) in zip(drawn, spans)),
                "drawn ramps %s, the record's %s" % (drawn, spans))
            check(not shown(driver, "resultado"), "a plan showed a result")
            driver.save_screenshot(os.path.join(SHOTS, "1-plan.png"))
            print("plan: ramps %s" % drawn)
            check(driver.find_elements(By.CSS_SELECTOR, "#plan .carril-velocidad polyline"),
                  "no speed curve was drawn")

            # Adjust: dragging the first ramp's end to the right and planning again sends the
            # ramps as marker ranges, and the new plan has its ramp where the drag left it.
            before = driver.execute_script(
                "return window.talvoraPanel.state.lastPlan.detalle.ramps[0];")
            handle = driver.find_element(By.CSS_SELECTOR, "#plan .region .asa-fin")
            lane_width = driver.find_element(By.CSS_SELECTOR, "#plan .carril-fuente").size["width"]
            ActionChains(driver).click_and_hold(handle).move_by_offset(
                int(lane_width * 15 / 180), 0).release().perform()
            adjusted = driver.execute_script("return window.talvoraPanel.state.adjusted;")
            check(adjusted and adjusted["slow"][0][0] == before["t1"]
                  and adjusted["slow"][0][1] > before["t4"] + 5,
                  "after the drag the ramps are %s (planned %s)" % (adjusted, before))
            check("ajustadas" in text_of(driver, "plan-resumen"),
                  "the summary after a drag: %r" % text_of(driver, "plan-resumen"))
            driver.save_screenshot(os.path.join(SHOTS, "1b-ajustando.png"))
            sent = driver.execute_script(
                "const p = window.talvoraPanel;"
                " return TalvoraPanel.buildBody(p.state.clip, p.choices,"
                " {plan: true, adjusted: p.state.adjusted});")
            check(sent.get("marker_slow_ranges") == adjusted["slow"]
                  and sent.get("ramp_curves") == adjusted["curves"],
                  "the adjusted body: %s" % sent)
            driver.find_element(By.ID, "planear").click()
            wait(driver, 60, lambda: not driver.execute_script(
                "return window.talvoraPanel.state.dirty;") and not driver.find_element(
                By.ID, "cancelar").is_enabled(), "the adjusted plan never came back")
            replanned = driver.execute_script(
                "return window.talvoraPanel.state.lastPlan.detalle.ramps[0];")
            check(abs(replanned["t1"] - adjusted["slow"][0][0]) <= 1
                  and abs(replanned["t4"] - adjusted["slow"][0][1]) <= 1,
                  "the adjusted plan's ramp %s, the drag's %s" % (replanned, adjusted["slow"][0]))
            moved = [float(e.get_attribute("data-fin"))
                     for e in driver.find_elements(By.CSS_SELECTOR, "#plan .rampa")]
            check(moved and moved[0] > drawn[0][1], "the adjusted ramp ends at %s, before at %s"
                  % (moved, drawn[0][1]))
            driver.save_screenshot(os.path.join(SHOTS, "1c-ajustado.png"))
            print("adjusted: ramp %s -> frames %s, ends at %.3f s" % (
                (before["t1"], before["t4"]), adjusted["slow"][0], moved[0]))

            # Render: the bar reaches the end and the render plays to its end.
            driver.find_element(By.ID, "renderizar").click()
            wait(driver, 20, lambda: driver.find_element(By.ID, "cancelar").is_enabled(),
                 "the render never started")
            driver.save_screenshot(os.path.join(SHOTS, "2-renderizando.png"))
            wait(driver, 120, lambda: driver.find_elements(By.CSS_SELECTOR, "#resultado video"),
                 "the render never showed its video")
            bar = driver.find_element(By.ID, "progreso")
            check(bar.get_attribute("aria-valuenow") == "100"
                  and float(bar.get_attribute("value")) == 1.0,
                  "progress at the end: %s" % bar.get_attribute("aria-valuenow"))
            check(text_of(driver, "etapa").startswith("Listo - 100 %"),
                  "stage at the end: %r" % text_of(driver, "etapa"))
            done = renders_in(renders)
            check(len(done) == 1, "renders after one render: %s" % done)
            render_file = os.path.join(renders, done[0])
            check(driver.find_element(By.ID, "render-ruta").get_attribute("value") == render_file,
                  "the page names %r" % driver.find_element(By.ID, "render-ruta")
                  .get_attribute("value"))
            played = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const v = document.querySelector("#resultado video");
                v.muted = true;
                v.addEventListener("ended", () => done({ended: true, duration: v.duration}));
                v.addEventListener("error", () => done({error: String(v.error && v.error.code)}));
                v.play().catch((e) => done({error: String(e)}));
            """)
            check(played.get("ended"), "the render did not play to its end: %s" % played)
            file_seconds = duration_of(render_file)
            check(abs(played["duration"] - file_seconds) < 0.1,
                  "the video lasts %.3f s, the file %.3f s" % (played["duration"], file_seconds))
            driver.save_screenshot(os.path.join(SHOTS, "3-listo.png"))
            print("render: %s, played %.3f s (file %.3f s)" % (
                done[0], played["duration"], file_seconds))

            # Cancel in the middle of a longer render: the page says so, nothing is left.
            set_clip(driver, long_clip)
            Select(driver.find_element(By.CSS_SELECTOR, '[data-choice="mode"]')).select_by_value(
                "AUTO")
            driver.find_element(By.ID, "renderizar").click()
            wait(driver, 120, lambda: text_of(driver, "etapa").startswith(
                ("Renderizando", "Uniendo")), "the long render never reached its render stage")
            stage = text_of(driver, "etapa")
            driver.find_element(By.ID, "cancelar").click()
            wait(driver, 60, lambda: shown(driver, "error"), "the cancel never showed")
            check(text_of(driver, "error-texto") == "Trabajo cancelado",
                  "after cancelling: %r" % text_of(driver, "error-texto"))
            check(not shown(driver, "resultado"), "a cancelled render showed a result")
            check(not shown(driver, "progreso-caja"), "the cancelled render's stage still shows")
            check(driver.find_element(By.ID, "renderizar").is_enabled(),
                  "Renderizar stays disabled after the cancel")
            driver.save_screenshot(os.path.join(SHOTS, "4-cancelado.png"))
            time.sleep(1)
            check(renders_in(renders) == done, "renders after the cancel: %s" % renders_in(renders))
            print("cancel: clicked at %r" % stage)

            # A missing file: the companion's Spanish sentence, in the page's error box.
            missing = os.path.join(work, "no-esta.mp4")
            expected = call("GET", "/medio?ruta=" + urllib.parse.quote(missing))[1]
            check(expected.get("ok") is False and expected.get("error"),
                  "/medio of a missing file: %s" % expected)
            set_clip(driver, missing)
            driver.find_element(By.ID, "planear").click()
            wait(driver, 20, lambda: text_of(driver, "error-texto") == expected["error"],
                 "the missing file's error never showed")
            check(driver.find_element(By.ID, "planear").is_enabled(),
                  "Planear stays disabled after the error")
            check(text_of(driver, "clip-resumen") == "" and text_of(driver, "medio-info") == ""
                  and not driver.find_elements(By.CSS_SELECTOR, "#plan .rampa"),
                  "the last clip still shows after the error: %r, %r" % (
                      text_of(driver, "clip-resumen"), text_of(driver, "medio-info")))
            driver.save_screenshot(os.path.join(SHOTS, "5-error.png"))
            print("missing file: %r" % expected["error"])

            # The companion goes away: the page says so on its own.
            companion.kill()
            companion.wait(timeout=30)
            gone = time.monotonic()
            wait(driver, 15, lambda: shown(driver, "sin-companion"),
                 "the offline notice never showed")
            check(not driver.find_element(By.ID, "planear").is_enabled(),
                  "Planear stays enabled without the companion")
            driver.save_screenshot(os.path.join(SHOTS, "6-sin-companion.png"))
            print("offline notice after %.1f s; whole run %.1f s" % (
                time.monotonic() - gone, time.monotonic() - started))
        finally:
            if driver is not None:
                driver.quit()
            if companion.poll() is None:
                companion.terminate()
                companion.wait(timeout=30)
    print("PASS")
    return 0


def main():
    global SHOTS
    if len(sys.argv) != 3:
        fail("usage: browser_panel_test.py COMPANION_EXE SCREENSHOT_DIR")
    exe = os.path.abspath(sys.argv[1])
    SHOTS = os.path.abspath(sys.argv[2])
    if os.environ.get(INSIDE) == "1":
        return run(exe)
    # The browser is part of the machine's set-up: its absence is a failure, not a skip.
    for tool in (CHROMIUM, CHROMEDRIVER):
        check(shutil.which(tool) is not None, "%s is missing (make deps installs it)" % tool)
    try:
        import selenium  # noqa: F401
    except ImportError:
        fail("python3-selenium is missing for %s (make deps installs it)" % sys.executable)
    os.makedirs(SHOTS, exist_ok=True)
    return reenter_in_namespace([os.path.abspath(__file__), exe, SHOTS])


if __name__ == "__main__":
    sys.exit(main())
