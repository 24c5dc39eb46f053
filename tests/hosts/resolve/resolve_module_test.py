"""The resolve_apply module driven from Python with plain objects in place of Resolve's."""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

import resolve_apply

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "hosts", "resolve"))
import brindo_rampa  # noqa: E402  the host script, importable without Resolve

TIMELINE_START = 86400


class MediaPoolItem:
    def __init__(self, properties):
        self.properties = properties

    def GetClipProperty(self):
        return self.properties


class TimelineItem:
    def __init__(self, name, start, duration, media, source_start=0):
        self.name, self.start, self.duration, self.media = name, start, duration, media
        self.source_start = source_start

    def GetMediaPoolItem(self):
        return self.media

    def GetSourceStartFrame(self):
        return self.source_start

    def GetSourceEndFrame(self):
        return self.source_start + self.duration

    def GetName(self):
        return self.name

    def GetStart(self):
        return self.start

    def GetDuration(self):
        return self.duration


class Timeline:
    def __init__(self, name, items=(), markers=None):
        self.name, self.items, self.markers = name, list(items), markers
        self.added = []

    def GetName(self):
        return self.name

    def GetItemListInTrack(self, track_type, index):
        return self.items if (track_type, index) == ("video", 1) else []

    def GetStartFrame(self):
        return TIMELINE_START

    def GetMarkers(self):
        return self.markers

    def GetSetting(self, name):
        return "24" if name == "timelineFrameRate" else None

    def AddMarker(self, frame, color, name, note, duration, custom_data):
        self.added.append((frame, color, name, note, duration, custom_data))
        return True

    def GetCurrentVideoItem(self):
        return self.items[-1] if self.items else None


class MediaPool:
    def __init__(self, project):
        self.project = project
        self.calls = []

    def ImportMedia(self, paths):
        self.calls.append(("ImportMedia", paths))
        if paths == ["/renders/missing.mp4"]:
            return []
        return [MediaPoolItem({"File Path": paths[0], "Frames": "48"})]

    def ImportTimelineFromFile(self, path, options):
        self.calls.append(("ImportTimelineFromFile", path, options))
        if "refused" in path:
            return None
        timeline = Timeline(options["timelineName"])
        self.project.timelines.append(timeline)
        return timeline

    def CreateEmptyTimeline(self, name):
        self.calls.append(("CreateEmptyTimeline", name))
        timeline = Timeline(name)
        self.project.timelines.append(timeline)
        return timeline

    def AppendToTimeline(self, clips):
        self.calls.append(("AppendToTimeline", clips))
        current = self.project.current
        info = clips[0]
        item = TimelineItem("appended", TIMELINE_START, info["endFrame"] + 1,
                            info["mediaPoolItem"])
        current.items.append(item)
        return [item]


class Project:
    def __init__(self, timelines):
        self.timelines = list(timelines)
        self.pool = MediaPool(self)
        self.current = None

    def GetTimelineCount(self):
        return len(self.timelines)

    def GetTimelineByIndex(self, index):
        return self.timelines[index - 1]

    def GetMediaPool(self):
        return self.pool

    def GetCurrentTimeline(self):
        return self.current or self.timelines[0]

    def SetCurrentTimeline(self, timeline):
        self.pool.calls.append(("SetCurrentTimeline", timeline.name))
        self.current = timeline
        return True


def scene(markers=None, file_path="/media/clip.mov"):
    """A user timeline with "Intro" (frames 0-59) and "Clip" (frames 60-109)."""
    intro = TimelineItem("Intro", TIMELINE_START, 60,
                         MediaPoolItem({"File Path": "/media/intro.mov", "FPS": "25"}))
    clip = TimelineItem("Clip", TIMELINE_START + 60, 50,
                        MediaPoolItem({"File Path": file_path, "FPS": "23.976"}),
                        source_start=100)
    timeline = Timeline("Timeline 1", [intro, clip], markers)
    return Project([timeline, Timeline("Clip - Brindo")]), timeline


class ResolveModuleTest(unittest.TestCase):
    def test_source_info_is_a_dict_in_record_order(self):
        _, timeline = scene()
        info = resolve_apply.get_clip_source_info(timeline, 1)
        self.assertEqual(list(info.items()), [
            ("clip_file_path", "/media/clip.mov"), ("source_start_frame", 100),
            ("source_end_frame", 150), ("source_fps", 23.976), ("clip_name", "Clip")])
        self.assertIs(type(info["source_start_frame"]), int)

    def test_markers_with_float_frames_and_absent_markers(self):
        markers = {60.0: {"color": "Blue", "name": "a"}, 70.0: {"color": "Blue"},
                   80.0: {"color": "Blue"}, 65.0: {"color": "Red"}, 75.0: {"color": "Red"},
                   110.0: {"color": "Red"}}
        _, timeline = scene(markers)
        self.assertEqual(resolve_apply.get_clip_markers(timeline, 1),
                         {"slow_ranges": [[0, 10]], "fast_ranges": [[5, 15]]})
        _, timeline = scene(None)
        self.assertEqual(resolve_apply.get_clip_markers(timeline, 1),
                         {"slow_ranges": [], "fast_ranges": []})

    def test_finish_returns_resolves_own_timeline_with_markers(self):
        project, timeline = scene()
        new = resolve_apply.finish_apply_with_rendered_file(
            project, timeline, 1, "/renders/vimbal_clip_1.mp4",
            ramps=[{"start_seconds": 0.25, "end_seconds": 1}],
            fast_segments=[{"start_seconds": 1.0, "end_seconds": 1.5}])
        self.assertIs(new, project.timelines[-1])
        self.assertIs(new, project.current)
        self.assertEqual(new.name, "Clip - Brindo 2")
        calls = project.pool.calls
        self.assertEqual([c[0] for c in calls], [
            "ImportMedia", "CreateEmptyTimeline", "SetCurrentTimeline", "AppendToTimeline"])
        self.assertEqual(calls[0][1], ["/renders/vimbal_clip_1.mp4"])
        info = calls[3][1][0]
        self.assertEqual(list(info), ["mediaPoolItem", "startFrame", "endFrame"])
        self.assertEqual(info["mediaPoolItem"].properties["File Path"],
                         "/renders/vimbal_clip_1.mp4")
        self.assertEqual((info["startFrame"], info["endFrame"]), (0, 47))
        self.assertEqual(new.added, [
            (6, "Blue", "Brindo 1: camara lenta (inicio)", "0.2s - 1.0s", 1, ""),
            (24, "Blue", "Brindo 1: camara lenta (fin)", "0.2s - 1.0s", 1, ""),
            (25, "Red", "Brindo 1: camara rapida (inicio)", "1.0s - 1.5s", 1, ""),
            (36, "Red", "Brindo 1: camara rapida (fin)", "1.0s - 1.5s", 1, "")])
        self.assertEqual(timeline.added, [])

    def test_hyperlapse_marker_and_given_name(self):
        project, timeline = scene()
        new = resolve_apply.finish_apply_with_rendered_file(
            project, timeline, 0, "/renders/vimbal_hyperlapse_intro_1.mp4", "Intro rapida",
            hyperlapse=True, ramps=[{"start_seconds": 1.0, "end_seconds": 2.0}])
        self.assertEqual(new.name, "Intro rapida")
        self.assertEqual(new.added, [
            (0, "Red", "Brindo: camara rapida", "Todo el clip acelerado", 1, "")])

    def test_user_messages_are_apply_errors(self):
        self.assertTrue(issubclass(resolve_apply.ApplyError, Exception))
        project, timeline = scene()
        cases = [
            (lambda: resolve_apply.get_clip_source_info(timeline, 2),
             "La timeline no tiene un clip en la posicion 2"),
            (lambda: resolve_apply.get_clip_markers(timeline, -1),
             "La timeline no tiene un clip en la posicion -1"),
            (lambda: resolve_apply.get_clip_source_info(scene(file_path="")[1], 1),
             "No se pudo encontrar el archivo de origen del clip"),
            (lambda: resolve_apply.finish_apply_with_rendered_file(
                project, timeline, 1, "/renders/missing.mp4"),
             "Resolve no pudo importar el video generado al Media Pool"),
            (lambda: resolve_apply.generate_ramp_for_clip("", 0, 10, 30, 50, 50),
             "clip_file_path vacio -- no se pudo obtener la ruta del archivo del clip"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(resolve_apply.ApplyError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_failures_of_resolve_objects_pass_through(self):
        _, timeline = scene()

        def broken():
            raise KeyError("scripting connection lost")

        timeline.GetMarkers = broken
        with self.assertRaises(KeyError):
            resolve_apply.get_clip_markers(timeline, 1)

    def test_ramp_job_arguments(self):
        with self.assertRaises(TypeError):
            resolve_apply.generate_ramp_for_clip("/x.mov", 0, 10, 30, 50, 50, speed=2)
        with self.assertRaises(TypeError):
            resolve_apply.generate_ramp_for_clip("/x.mov", 0, 10, 30, 50)
        # Manual percentages are checked before the clip is read.
        with self.assertRaises(resolve_apply.ApplyError) as caught:
            resolve_apply.generate_ramp_for_clip("/no/such/clip.mov", 0, 10, 30, 50, 50,
                                                 manual_start_pct=20, manual_end_pct=20)
        self.assertEqual(str(caught.exception),
                         "El 'Fin' de la posicion manual tiene que ser mayor que el 'Inicio'")

    def test_every_body_field_is_a_keyword(self):
        # Regression: the module kept its own list of fields and refused solo_plan and audio.
        with tempfile.TemporaryDirectory() as folder:
            clip = os.path.join(folder, "clip.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=s=160x90:r=30:d=2", "-c:v", "libx264", clip], check=True)
            record = resolve_apply.generate_ramp_for_clip(
                clip, 0, 60, 30, 50, 50, manual_start_pct=20, manual_end_pct=60,
                solo_plan=True, audio=True)
        self.assertIsNone(record["render_path"])
        self.assertEqual(len(record["ramps"]), 1)

    def test_apply_vimbal_passes_job_errors_through_and_prints_nothing(self):
        project, timeline = scene(file_path="/no/such/clip.mov")
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(ValueError) as caught:
            resolve_apply.apply_vimbal_to_clip(project, timeline, 1, 80, 50)
        self.assertIn("/no/such/clip.mov", str(caught.exception))
        self.assertEqual(out.getvalue(), "")
        self.assertEqual(project.pool.calls, [])

    def test_import_ramp_timeline(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "vimbal_clip_1.fcpxml")
            with open(path, "w", encoding="utf-8") as f:
                f.write("<fcpxml/>")
            project, _ = scene()
            new = resolve_apply.import_ramp_timeline(project, path)
            self.assertIs(new, project.current)
            self.assertEqual(new.name, "vimbal_clip_1")
            self.assertEqual(project.pool.calls[-2], (
                "ImportTimelineFromFile", path,
                {"timelineName": "vimbal_clip_1", "importSourceClips": True}))
            # A name the project already has gets a number, as a render's timeline does.
            again = resolve_apply.import_ramp_timeline(project, path, "Clip - Brindo")
            self.assertEqual(again.name, "Clip - Brindo 2")

            refused = os.path.join(folder, "refused.fcpxml")
            with open(refused, "w", encoding="utf-8") as f:
                f.write("<fcpxml/>")
            cases = [(refused, "Resolve no pudo importar la timeline editable 'refused.fcpxml'"),
                     (os.path.join(folder, "missing.fcpxml"),
                      "No se encontro el archivo de la timeline editable: "
                      + os.path.join(folder, "missing.fcpxml"))]
            for file, message in cases:
                with self.subTest(file=file), \
                        self.assertRaises(resolve_apply.ApplyError) as caught:
                    resolve_apply.import_ramp_timeline(project, file)
                self.assertEqual(str(caught.exception), message)

    def test_constants(self):
        self.assertEqual((resolve_apply.CREATE_TIMELINE_MAX_ATTEMPTS,
                          resolve_apply.CREATE_TIMELINE_RETRY_DELAY_SECONDS,
                          resolve_apply.APPEND_MAX_ATTEMPTS,
                          resolve_apply.APPEND_RETRY_DELAY_SECONDS), (4, 0.5, 4, 0.5))


class FakeCompanion:
    """Answers the host script's requests from a script of records."""

    def __init__(self, states, result):
        self.states, self.result = list(states), result
        self.requests = []

    def __call__(self, method, path, body=None):
        self.requests.append((method, path, body))
        if path == "/aplicar":
            return {"ok": True, "job_id": "abc"}
        if path.startswith("/progreso/"):
            return {"ok": True, "stage": "rendering", "fraction": 0.5, "eta_seconds": None}
        status = self.states.pop(0)
        if status == "done":
            return {"ok": True, "status": "done", "result": self.result}
        if status == "error":
            return {"ok": True, "status": "error", "error": "El clip es demasiado corto"}
        return {"ok": True, "status": "running"}


class HostScriptTest(unittest.TestCase):
    def test_clip_under_playhead_and_job_body(self):
        markers = {TIMELINE_START: {"color": "Blue"}}
        _, timeline = scene(markers)
        self.assertEqual(brindo_rampa.clip_index_under_playhead(timeline), 1)
        info = resolve_apply.get_clip_source_info(timeline, 1)
        body = brindo_rampa.job_body(info, {"slow_ranges": [[2, 9]], "fast_ranges": []},
                                     brindo_rampa.CHOICE_EDITABLE, 80, 40, True)
        self.assertEqual(body["exportar"], ["fcpxml"])
        self.assertEqual(body["marker_slow_ranges"], [[2, 9]])
        self.assertEqual((body["source_start_frame"], body["source_end_frame"]), (100, 150))
        plain = brindo_rampa.job_body(info, {"slow_ranges": [], "fast_ranges": []},
                                      brindo_rampa.CHOICE_RENDER)
        self.assertNotIn("exportar", plain)
        self.assertNotIn("marker_slow_ranges", plain)

    def test_job_progress_and_failure(self):
        shown = []
        companion = FakeCompanion(["running", "done"], {"render_path": "/r.mp4"})
        result = brindo_rampa.run_job({"x": 1}, lambda *p: shown.append(p), companion,
                                      sleep=lambda s: None)
        self.assertEqual(result, {"render_path": "/r.mp4"})
        self.assertEqual(shown, [("rendering", 0.5), ("listo", 1.0)])
        self.assertEqual(companion.requests[0], ("POST", "/aplicar", {"x": 1}))
        with self.assertRaises(brindo_rampa.CompanionError) as caught:
            brindo_rampa.run_job({}, lambda *p: None, FakeCompanion(["error"], None),
                                 sleep=lambda s: None)
        self.assertEqual(str(caught.exception), "El clip es demasiado corto")

    def test_whole_road_imports_the_render_or_the_editable_timeline(self):
        with tempfile.TemporaryDirectory() as folder:
            editable = os.path.join(folder, "vimbal_Clip_1.fcpxml")
            with open(editable, "w", encoding="utf-8") as f:
                f.write("<fcpxml/>")
            result = {"render_path": "/renders/vimbal_Clip_1.mp4",
                      "ramps": [{"start_seconds": 0.5, "end_seconds": 1.0}],
                      "ramps_are_fast": False, "fast_segments": [],
                      "exportados": {"fcpxml": editable}}
            for choice, name in [(brindo_rampa.CHOICE_EDITABLE, "vimbal_Clip_1"),
                                 (brindo_rampa.CHOICE_RENDER, "Clip - Brindo 2")]:
                with self.subTest(choice=choice):
                    project, _ = scene()
                    companion = FakeCompanion(["done"], result)
                    new = brindo_rampa.apply_to_clip_under_playhead(
                        resolve_apply, project, choice, lambda *p: None, request=companion,
                        sleep=lambda s: None)
                    self.assertEqual(new.name, name)
                    self.assertIs(project.current, new)
                    body = companion.requests[0][2]
                    self.assertEqual(body["clip_file_path"], "/media/clip.mov")


if __name__ == "__main__":
    unittest.main()
