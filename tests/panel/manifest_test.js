// The plug-in's manifest: what Premiere Pro needs to load the panel and let it reach the
// companion, and nothing that would make it load elsewhere.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const panelDir = process.env.PANEL_DIR || path.join(__dirname, "..", "..", "panel");
const manifest = JSON.parse(fs.readFileSync(path.join(panelDir, "manifest.json"), "utf8"));

test("manifest names the product, one host and one panel", () => {
  assert.equal(manifest.manifestVersion, 5);
  assert.equal(manifest.name, "Talvora Brindo");
  assert.match(manifest.id, /^[A-Za-z0-9.]+$/);
  assert.match(manifest.version, /^\d+\.\d+\.\d+$/);
  assert.deepEqual(manifest.host, { app: "premierepro", minVersion: "25.6.0" });
  const panels = manifest.entrypoints.filter((e) => e.type === "panel");
  assert.equal(manifest.entrypoints.length, 1);
  assert.equal(panels.length, 1);
  assert.ok(panels[0].id && panels[0].label && panels[0].label.default);
});

test("manifest allows the companion's addresses and its main page exists", () => {
  assert.deepEqual(manifest.requiredPermissions.network.domains,
    ["http://127.0.0.1:8934", "http://localhost:8934"]);
  assert.equal(manifest.main, "index.html");
  for (const file of ["index.html", "panel.css", "panel.js", "plan_view.js", "host_browser.js",
    "host_premiere.js"]) {
    assert.ok(fs.existsSync(path.join(panelDir, file)), file);
  }
});

test("the page keeps to what UXP renders and carries its stable ids", () => {
  const html = fs.readFileSync(path.join(panelDir, "index.html"), "utf8");
  const css = fs.readFileSync(path.join(panelDir, "panel.css"), "utf8");
  const js = ["panel.js", "plan_view.js"]
    .map((f) => fs.readFileSync(path.join(panelDir, f), "utf8")).join("\n");
  for (const id of ["clip", "planear", "renderizar", "cancelar", "progreso", "plan", "resultado", "error", "avisos"]) {
    assert.match(html, new RegExp('id="' + id + '"'), id);
  }
  assert.doesNotMatch(html, /<label[^>]*\sfor=/);
  assert.doesNotMatch(html + js, /<canvas|createElement\("canvas"\)/);
  assert.doesNotMatch(css, /(^|[\s;{])(transition|animation|transform)[\w-]*\s*:|@keyframes/m);
  // Every form control sits inside a label.
  const controls = html.match(/<(input|select|progress)\b/g) || [];
  const labelled = html.match(/<label\b[^>]*>(?:(?!<\/label>)[\s\S])*?<(input|select|progress)\b/g) || [];
  assert.equal(labelled.length, controls.length);
});
