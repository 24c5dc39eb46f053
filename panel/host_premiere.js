// The panel's side inside Premiere Pro: every call into the `premierepro` module lives here,
// so the rest of the panel is the same page the browser gets.
//
// Premiere's getters return promises, while lockedAccess and executeTransaction run their
// callback synchronously: everything a transaction needs is awaited before it opens, and the
// callback only creates and adds actions.
"use strict";

(function (root) {
  const BIN_NAME = "Talvora Brindo";
  const COMPANION = "http://127.0.0.1:8934";

  // Paths come back from Premiere with the platform's separators; the companion may write
  // them either way on Windows.
  function samePath(a, b) {
    const norm = (p) => String(p || "").replace(/\\/g, "/");
    return norm(a) === norm(b);
  }

  function createPremiereHost(ppro) {
    async function activeProject() {
      const project = await ppro.Project.getActiveProject();
      if (!project) throw new Error("No hay ningun proyecto abierto en Premiere Pro");
      return project;
    }

    // Runs fn(compoundAction) inside the project's lock and one undoable transaction.
    function commit(project, label, fn) {
      let ok = false;
      project.lockedAccess(() => {
        ok = project.executeTransaction((compound) => fn(compound), label);
      });
      if (ok === false) throw new Error("Premiere Pro no acepto el cambio: " + label);
    }

    function isVideoItem(item) {
      if (ppro.VideoClipTrackItem && item instanceof ppro.VideoClipTrackItem) return true;
      return !!(item && item.constructor && item.constructor.name === "VideoClipTrackItem");
    }

    // The one video clip selected in the active sequence, as the job body's clip fields.
    // In and out are media times; Premiere keeps them on frame boundaries, so rounding only
    // absorbs the tick arithmetic.
    async function getClip() {
      const project = await activeProject();
      const sequence = await project.getActiveSequence();
      if (!sequence) throw new Error("Abri una secuencia y selecciona un clip de video");
      const selection = await sequence.getSelection();
      const items = (await selection.getTrackItems()) || [];
      const videos = items.filter(isVideoItem);
      if (videos.length === 0) throw new Error("Selecciona un clip de video en la secuencia");
      if (videos.length > 1) throw new Error("Hay varios clips seleccionados: selecciona uno solo");
      const item = videos[0];
      const clip = ppro.ClipProjectItem.cast(await item.getProjectItem());
      if (!clip) throw new Error("El clip seleccionado no tiene un archivo de video");
      const path = await clip.getMediaFilePath();
      if (!path) throw new Error("El clip seleccionado no tiene un archivo de video");
      const interpretation = await clip.getFootageInterpretation();
      const fps = Number(await interpretation.getFrameRate());
      if (!(fps > 0)) throw new Error("No se pudo leer la velocidad de cuadros del clip");
      const inPoint = await item.getInPoint();
      const outPoint = await item.getOutPoint();
      const start = Math.round(inPoint.seconds * fps);
      const end = Math.round(outPoint.seconds * fps);
      return {
        name: clip.name || path,
        clip_file_path: path,
        source_start_frame: start,
        source_end_frame: end,
        source_fps: fps,
      };
    }

    async function findBin(project, rootItem) {
      for (const item of (await rootItem.getItems()) || []) {
        const folder = ppro.FolderItem.cast(item);
        if (folder && item.name === BIN_NAME) return folder;
      }
      return null;
    }

    async function findClip(bin, path) {
      for (const item of (await bin.getItems()) || []) {
        const clip = ppro.ClipProjectItem.cast(item);
        if (clip && samePath(await clip.getMediaFilePath(), path)) return clip;
      }
      return null;
    }

    // Imports a finished render into the "Talvora Brindo" bin (made once, then reused) and
    // marks each reported span on the imported clip. `marks` is a list of
    // {name, comment, start, end} in seconds of the rendered file.
    async function placeResult(record, marks) {
      const path = record.render_path;
      const project = await activeProject();
      const rootItem = await project.getRootItem();
      let bin = await findBin(project, rootItem);
      if (!bin) {
        commit(project, "Crear bin " + BIN_NAME, (compound) => {
          compound.addAction(rootItem.createBinAction(BIN_NAME, true));
        });
        bin = await findBin(project, rootItem);
        if (!bin) throw new Error("No se pudo crear el bin " + BIN_NAME);
      }
      // importFiles answers only whether it worked; the new clip is found by its path.
      const imported = await project.importFiles([path], true, bin, false);
      if (!imported) throw new Error("Premiere Pro no pudo importar el video " + path);
      const clip = await findClip(bin, path);
      if (!clip) throw new Error("No se encontro el video importado en el bin " + BIN_NAME);
      if (marks.length > 0) {
        const markers = await ppro.Markers.getMarkers(clip);
        commit(project, "Marcadores de Talvora Brindo", (compound) => {
          for (const m of marks) {
            const start = ppro.TickTime.createWithSeconds(m.start);
            const duration = ppro.TickTime.createWithSeconds(Math.max(0, m.end - m.start));
            compound.addAction(
              markers.createAddMarkerAction(m.name, "Comment", start, duration, m.comment));
          }
        });
      }
      return { imported: true, markers: marks.length };
    }

    // Premiere's clip is the timeline selection, read when a job starts.
    function mountClip(container) {
      container.textContent = "";
      const note = container.ownerDocument.createElement("p");
      note.className = "nota";
      note.textContent = "Se usa el clip de video seleccionado en la secuencia activa.";
      container.appendChild(note);
    }

    return {
      kind: "premiere",
      apiBase: COMPANION,
      mountClip,
      getClip,
      placeResult,
    };
  }

  const api = { createPremiereHost, BIN_NAME };
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (typeof window !== "undefined") root.TalvoraHostPremiere = api;
})(typeof window !== "undefined" ? window : globalThis);
