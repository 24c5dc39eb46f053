"""Talvora Brindo for DaVinci Resolve's Scripts menu: a speed ramp for the clip under the
playhead.

Copy this file into Resolve's script folder for the Edit page (for example
~/.local/share/DaVinciResolve/Fusion/Scripts/Edit on Linux, %APPDATA%\\Blackmagic Design\\
DaVinci Resolve\\Support\\Fusion\\Scripts\\Edit on Windows) with the resolve_apply module beside
it or on PYTHONPATH. The heavy work runs in the companion, not in Resolve's process: the script
reads the clip and its markers, sends the ramp job to the companion on 127.0.0.1:8934, shows
its progress and, when it is done, imports either the rendered file or the editable timeline.
"""

import json
import sys
import time
import urllib.error
import urllib.request

COMPANION_URL = "http://127.0.0.1:8934"
POLL_SECONDS = 0.5
REQUEST_TIMEOUT_SECONDS = 10
# Resolve imports FCPXML with its speed keys as retime curves.
EDITABLE_FORMAT = "fcpxml"

CHOICE_RENDER = "render"
CHOICE_EDITABLE = "editable"

MSG_NO_COMPANION = ("No se pudo hablar con Talvora Brindo en este equipo -- abri el companion "
                    "y volve a probar")
MSG_NO_CLIP = "No hay un clip de video en la pista 1 bajo el cabezal"
MSG_NO_TIMELINE = "No hay una timeline abierta"


class CompanionError(Exception):
    """A failure to show the user as it stands."""


def http_json(method, path, body=None, base=COMPANION_URL):
    """One request to the companion; the answer's JSON, also for error statuses."""
    data = None if body is None else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT_SECONDS) as answer:
            return json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as error:
        return json.loads(error.read().decode("utf-8") or "{}")
    except (urllib.error.URLError, OSError) as error:
        raise CompanionError(MSG_NO_COMPANION) from error


def clip_index_under_playhead(timeline):
    """The position on video track 1 of the clip under the playhead, or None."""
    current = timeline.GetCurrentVideoItem()
    if current is None:
        return None
    for index, item in enumerate(timeline.GetItemListInTrack("video", 1) or []):
        if item is current or (item.GetStart() == current.GetStart()
                               and item.GetName() == current.GetName()):
            return index
    return None


def job_body(info, markers, choice, intensity=70, smoothness=50, contrast=False):
    """The ramp job for a clip: its markers when it has any, else the analysed AUTO mode; the
    editable choice also asks for the timeline file."""
    body = {
        "clip_file_path": info["clip_file_path"],
        "source_start_frame": info["source_start_frame"],
        "source_end_frame": info["source_end_frame"],
        "source_fps": info["source_fps"],
        "slow_intensity": intensity,
        "smoothness": smoothness,
        "contrast": contrast,
        "custom_name": info["clip_name"],
    }
    if markers["slow_ranges"] or markers["fast_ranges"]:
        body["marker_slow_ranges"] = markers["slow_ranges"]
        body["marker_fast_ranges"] = markers["fast_ranges"]
    if choice == CHOICE_EDITABLE:
        body["exportar"] = [EDITABLE_FORMAT]
    return body


def run_job(body, show_progress, request=http_json, sleep=time.sleep):
    """Sends the job, reports its progress as (stage, fraction) until it ends, and returns its
    result record; a failed job raises CompanionError with the job's own sentence."""
    started = request("POST", "/aplicar", body)
    if not started.get("ok"):
        raise CompanionError(started.get("error") or MSG_NO_COMPANION)
    job_id = started["job_id"]
    while True:
        record = request("GET", "/estado/" + job_id)
        status = record.get("status")
        if status == "done":
            show_progress("listo", 1.0)
            return record["result"]
        if status in ("error", "cancelled"):
            raise CompanionError(record.get("error") or "El trabajo no termino")
        progress = request("GET", "/progreso/" + job_id)
        if progress.get("ok"):
            show_progress(progress.get("stage"), progress.get("fraction") or 0.0)
        sleep(POLL_SECONDS)


def finish(resolve_apply, project, timeline, index, result, choice):
    """Puts the job's outcome into the project: the editable timeline, or the render on a
    timeline of its own with its markers. Returns the new timeline."""
    if choice == CHOICE_EDITABLE:
        return resolve_apply.import_ramp_timeline(project,
                                                  result["exportados"][EDITABLE_FORMAT])
    return resolve_apply.finish_apply_with_rendered_file(
        project, timeline, index, result["render_path"], ramps=result["ramps"],
        fast_segments=result["fast_segments"], ramps_are_fast=result["ramps_are_fast"])


def apply_to_clip_under_playhead(resolve_apply, project, choice, show_progress,
                                 request=http_json, sleep=time.sleep, **options):
    """The whole road for the current timeline's clip under the playhead."""
    timeline = project.GetCurrentTimeline()
    if timeline is None:
        raise CompanionError(MSG_NO_TIMELINE)
    index = clip_index_under_playhead(timeline)
    if index is None:
        raise CompanionError(MSG_NO_CLIP)
    info = resolve_apply.get_clip_source_info(timeline, index)
    markers = resolve_apply.get_clip_markers(timeline, index)
    body = job_body(info, markers, choice, **options)
    result = run_job(body, show_progress, request=request, sleep=sleep)
    return finish(resolve_apply, project, timeline, index, result, choice)


def _ask(ui, dispatcher):
    """Resolve's own window: render or editable timeline, intensity, smoothness, contrast.
    Returns the choices, or None when the window is closed."""
    window = dispatcher.AddWindow(
        {"ID": "Brindo", "WindowTitle": "Talvora Brindo", "Geometry": [200, 200, 380, 200]},
        ui.VGroup([
            ui.Label({"Text": "Rampa para el clip bajo el cabezal"}),
            ui.ComboBox({"ID": "Choice"}),
            ui.HGroup([ui.Label({"Text": "Intensidad"}),
                       ui.SpinBox({"ID": "Intensity", "Minimum": 0, "Maximum": 100,
                                   "Value": 70})]),
            ui.HGroup([ui.Label({"Text": "Suavidad"}),
                       ui.SpinBox({"ID": "Smoothness", "Minimum": 0, "Maximum": 100,
                                   "Value": 50})]),
            ui.CheckBox({"ID": "Contrast", "Text": "Contraste (entradas rapidas)"}),
            ui.Label({"ID": "Status", "Text": ""}),
            ui.HGroup([ui.Button({"ID": "Run", "Text": "Aplicar"}),
                       ui.Button({"ID": "Close", "Text": "Cerrar"})]),
        ]))
    items = window.GetItems()
    items["Choice"].AddItem("Importar el video renderizado")
    items["Choice"].AddItem("Importar la timeline editable (curvas de velocidad)")
    chosen = {}

    def run(_event):
        chosen.update(
            choice=CHOICE_EDITABLE if items["Choice"].CurrentIndex == 1 else CHOICE_RENDER,
            intensity=items["Intensity"].Value, smoothness=items["Smoothness"].Value,
            contrast=bool(items["Contrast"].Checked))
        dispatcher.ExitLoop()

    window.On.Run.Clicked = run
    window.On.Close.Clicked = lambda _event: dispatcher.ExitLoop()
    window.On.Brindo.Close = lambda _event: dispatcher.ExitLoop()
    window.Show()
    dispatcher.RunLoop()
    return window, items, (chosen or None)


def main():
    import resolve_apply  # pylint: disable=import-outside-toplevel

    resolve = globals().get("resolve") or globals()["bmd"].scriptapp("Resolve")
    project = resolve.GetProjectManager().GetCurrentProject()
    fusion = globals().get("fusion") or resolve.Fusion()
    ui = fusion.UIManager
    dispatcher = globals()["bmd"].UIDispatcher(ui)
    window, items, chosen = _ask(ui, dispatcher)
    if not chosen:
        window.Hide()
        return

    def show_progress(stage, fraction):
        items["Status"].Text = "%s: %d %%" % (stage, round(fraction * 100))

    choice = chosen.pop("choice")
    try:
        apply_to_clip_under_playhead(resolve_apply, project, choice, show_progress, **chosen)
        items["Status"].Text = "Listo"
    except (CompanionError, resolve_apply.ApplyError) as error:
        items["Status"].Text = str(error)
        print("Brindo: " + str(error), file=sys.stderr)
    time.sleep(1.5)
    window.Hide()


if __name__ == "__main__":
    main()
