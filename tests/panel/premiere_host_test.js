// The Premiere host module against a stand-in `premierepro`: the clip fields a selection
// gives, and what a finished record does to the project (bin, import, markers).
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const panelDir = process.env.PANEL_DIR || path.join(__dirname, "..", "..", "panel");
const { createPremiereHost, BIN_NAME } = require(path.join(panelDir, "host_premiere.js"));
const panel = require(path.join(panelDir, "panel.js"));
const { createFakePremiere } = require("./fake_premierepro.js");

const RENDER = "/home/editor/Videos/Talvora Brindo/vimbal_toma_1766000000.mp4";

function clipOnTimeline(fake, file, fps, inSeconds, outSeconds) {
  const m = fake.module;
  const clip = new m.ClipProjectItem(path.basename(file), file, fps);
  return new m.VideoClipTrackItem(clip, inSeconds, outSeconds);
}

test("a selected clip gives its media path and its in and out as source frames", async (t) => {
  const cases = [
    { fps: 30, inS: 2, outS: 8, start: 60, end: 240 },
    { fps: 29.97, inS: 1001 / 30000 * 45, outS: 1001 / 30000 * 300, start: 45, end: 300 },
    { fps: 25, inS: 0, outS: 0.04 * 7, start: 0, end: 7 },
  ];
  for (const c of cases) {
    await t.test(c.fps + " fps", async () => {
      const fake = createFakePremiere();
      fake.select([clipOnTimeline(fake, "/media/toma.mov", c.fps, c.inS, c.outS)]);
      const host = createPremiereHost(fake.module);
      const clip = await host.getClip();
      assert.equal(clip.clip_file_path, "/media/toma.mov");
      assert.equal(clip.source_start_frame, c.start);
      assert.equal(clip.source_end_frame, c.end);
      assert.equal(clip.source_fps, c.fps);

      const body = panel.buildBody(clip, Object.assign({}, panel.DEFAULT_CHOICES, {
        slow_intensity: 70, smoothness: 40, contrast: true, custom_name: "  final  ",
      }), { plan: true });
      assert.deepEqual(Object.keys(body).slice(0, 6), [
        "clip_file_path", "source_start_frame", "source_end_frame", "source_fps",
        "slow_intensity", "smoothness",
      ]);
      assert.equal(body.source_start_frame, c.start);
      assert.equal(body.source_end_frame, c.end);
      assert.equal(body.slow_intensity, 70);
      assert.equal(body.contrast, true);
      assert.equal(body.custom_name, "final");
      assert.equal(body.solo_plan, true);
      assert.equal(body.detalle, true);
      assert.equal("marker_slow_ranges" in body, false);
    });
  }
});

test("no video clip, or several, is refused with a clear message", async () => {
  const fake = createFakePremiere();
  const host = createPremiereHost(fake.module);
  const audio = new fake.module.AudioClipTrackItem(new fake.module.ClipProjectItem("a", "/a.wav", 48000), 0, 1);
  const rows = [
    { items: [], message: /Selecciona un clip de video/ },
    { items: [audio], message: /Selecciona un clip de video/ },
    {
      items: [clipOnTimeline(fake, "/a.mp4", 30, 0, 1), clipOnTimeline(fake, "/b.mp4", 30, 0, 1), audio],
      message: /varios clips/,
    },
  ];
  for (const row of rows) {
    fake.select(row.items);
    await assert.rejects(host.getClip(), row.message);
  }
  // An audio clip beside the one video clip (a linked clip) is no obstacle.
  fake.select([clipOnTimeline(fake, "/v.mp4", 30, 0, 1), audio]);
  assert.equal((await host.getClip()).clip_file_path, "/v.mp4");
});

test("adjusted ramps go to the companion as marker ranges with their curves", () => {
  const clip = { clip_file_path: "/c.mp4", source_start_frame: 0, source_end_frame: 300, source_fps: 30 };
  const body = panel.buildBody(clip, panel.DEFAULT_CHOICES, {
    adjusted: { slow: [[30.4, 90.6]], curves: ["easein"], fast: [[200, 260]] },
  });
  assert.deepEqual(body.marker_slow_ranges, [[30, 91]]);
  assert.deepEqual(body.ramp_curves, ["easein"]);
  assert.deepEqual(body.marker_fast_ranges, [[200, 260]]);
  assert.equal("solo_plan" in body, false);
});

const RECORD = {
  render_path: RENDER,
  ramps: [{ start_seconds: 1.25, end_seconds: 3.5 }, { start_seconds: 6.0, end_seconds: 7.75 }],
  ramps_are_fast: false,
  fast_segments: [{ start_seconds: 4.0, end_seconds: 5.0 }],
  used_ai: false,
  credits_remaining: null,
  no_audio_fallback: false,
  sharp_slow_fallback: false,
};
const CHOICES = Object.assign({}, panel.DEFAULT_CHOICES, { slow_intensity: 60, fast_intensity: 50 });

test("a finished render is imported into the bin and marked at its reported spans", async () => {
  const fake = createFakePremiere();
  const host = createPremiereHost(fake.module);
  const marks = panel.markersFromRecord(RECORD, CHOICES);
  await host.placeResult(RECORD, marks);

  const bins = fake.rootItem.children.filter((c) => c instanceof fake.module.FolderItem);
  assert.deepEqual(bins.map((b) => b.name), [BIN_NAME]);
  const imports = fake.calls.filter((c) => c.name === "Project.importFiles");
  assert.equal(imports.length, 1);
  assert.deepEqual(imports[0].args[0], [RENDER]);
  assert.equal(imports[0].args[1], true);
  assert.equal(imports[0].args[2], bins[0]);
  assert.equal(imports[0].args[3], false);

  const clip = bins[0].children[0];
  const placed = clip.markers.getMarkers().map((m) => ({
    name: m.name, type: m.type, start: m.start.seconds, duration: m.duration.seconds, comments: m.comments,
  }));
  assert.deepEqual(placed, [
    { name: "Rampa 1", type: "Comment", start: 1.25, duration: 2.25, comments: "Camara lenta a 0.55x" },
    { name: "Rampa 2", type: "Comment", start: 6.0, duration: 1.75, comments: "Camara lenta a 0.55x" },
    { name: "Rapido 1", type: "Comment", start: 4.0, duration: 1.0, comments: "Camara rapida a 2.41x" },
  ]);
});

test("a second render reuses the bin, and a failed import adds nothing", async () => {
  const fake = createFakePremiere({ importable: (p) => !p.includes("roto") });
  const host = createPremiereHost(fake.module);
  await host.placeResult(RECORD, panel.markersFromRecord(RECORD, CHOICES));
  const second = Object.assign({}, RECORD, { render_path: RENDER.replace("toma", "toma2"), fast_segments: [] });
  await host.placeResult(second, panel.markersFromRecord(second, CHOICES));
  const bins = fake.rootItem.children.filter((c) => c instanceof fake.module.FolderItem);
  assert.equal(bins.length, 1);
  assert.equal(bins[0].children.length, 2);
  assert.equal(bins[0].children[1].markers.getMarkers().length, 2);
  assert.equal(fake.calls.filter((c) => c.name === "FolderItem.createBinAction").length, 1);

  const broken = Object.assign({}, RECORD, { render_path: "/tmp/roto.mp4" });
  await assert.rejects(host.placeResult(broken, panel.markersFromRecord(broken, CHOICES)), /no pudo importar/);
  assert.equal(bins[0].children.length, 2);
});

test("marker comments follow the record: fast cores, contrast leads, detail speeds", () => {
  const fastCores = Object.assign({}, RECORD, { ramps_are_fast: true, fast_segments: [] });
  const zeroSlow = Object.assign({}, CHOICES, { slow_intensity: 0, fast_intensity: 60 });
  assert.equal(panel.markersFromRecord(fastCores, zeroSlow)[0].comment, "Rafaga rapida a 2.86x");

  const contrast = Object.assign({}, CHOICES, { contrast: true, fast_intensity: 100 });
  assert.equal(panel.markersFromRecord(RECORD, contrast)[0].comment,
    "Camara lenta a 0.55x, entrada y salida a 5.00x");

  const withDetail = Object.assign({}, RECORD, {
    detalle: { ramps: [{ slow_speed: 0.25 }, {}], fast_segments: [{ speed: 3.5 }] },
  });
  const marks = panel.markersFromRecord(withDetail, CHOICES);
  assert.equal(marks[0].comment, "Camara lenta a 0.25x");
  assert.equal(marks[1].comment, "Camara lenta a 0.55x");
  assert.equal(marks[2].comment, "Camara rapida a 3.50x");
});
