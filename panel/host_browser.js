// The panel's side in a browser: the clip is a file path typed by the editor (the companion
// reads its rate and length), and a finished render plays in a <video> served by the
// companion beside its path with a copy button.
"use strict";

(function (root) {
  function createBrowserHost(doc) {
    let api = null;
    let media = null; // {path, fps, frames, width, height, audio}

    function mountClip(container, companionApi) {
      api = companionApi;
      container.textContent = "";
      const label = doc.createElement("label");
      label.className = "campo";
      const caption = doc.createElement("span");
      caption.textContent = "Archivo del clip";
      const input = doc.createElement("input");
      input.type = "text";
      input.id = "ruta";
      input.placeholder = "/ruta/al/clip.mp4";
      input.value = (root.localStorage && root.localStorage.getItem("talvora-brindo-ruta")) || "";
      label.appendChild(caption);
      label.appendChild(input);
      container.appendChild(label);
      const info = doc.createElement("p");
      info.id = "medio-info";
      info.className = "nota";
      container.appendChild(info);
      input.addEventListener("change", () => {
        try {
          root.localStorage.setItem("talvora-brindo-ruta", input.value);
        } catch (e) {
          // Remembering the path is a convenience only.
        }
        media = null;
        info.textContent = "";
      });
    }

    async function readMedia(path) {
      const r = await api.get("/medio?ruta=" + encodeURIComponent(path));
      if (!r.ok) throw new Error(r.error || "No se pudo leer el archivo");
      return Object.assign({ path }, r);
    }

    async function getClip() {
      const path = (doc.getElementById("ruta").value || "").trim();
      if (!path) throw new Error("Escribi la ruta del archivo del clip");
      const info = doc.getElementById("medio-info");
      if (!media || media.path !== path) {
        info.textContent = "";
        media = null;
        media = await readMedia(path);
      }
      info.textContent =
        media.width + "x" + media.height + ", " + media.frames + " cuadros a " + media.fps + " cps" +
        (media.audio ? ", con sonido" : ", sin sonido");
      return {
        name: path.split(/[\\/]/).pop(),
        clip_file_path: path,
        source_start_frame: 0,
        source_end_frame: media.frames,
        source_fps: media.fps,
      };
    }

    async function placeResult(record, marks, jobId, container, onDuration) {
      container.textContent = "";
      const video = doc.createElement("video");
      video.id = "video";
      video.controls = true;
      video.preload = "metadata";
      video.src = "/render/" + encodeURIComponent(jobId);
      video.addEventListener("loadedmetadata", () => {
        if (onDuration && video.duration > 0 && isFinite(video.duration)) onDuration(video.duration);
      });
      container.appendChild(video);

      const row = doc.createElement("div");
      row.className = "fila";
      const label = doc.createElement("label");
      label.className = "campo campo-ancho";
      const caption = doc.createElement("span");
      caption.textContent = "Archivo del render";
      const path = doc.createElement("input");
      path.type = "text";
      path.id = "render-ruta";
      path.readOnly = true;
      path.value = record.render_path;
      label.appendChild(caption);
      label.appendChild(path);
      const copy = doc.createElement("button");
      copy.id = "copiar";
      copy.type = "button";
      copy.textContent = "Copiar ruta";
      copy.addEventListener("click", async () => {
        try {
          await root.navigator.clipboard.writeText(record.render_path);
        } catch (e) {
          path.select();
          doc.execCommand("copy");
        }
        copy.textContent = "Copiada";
      });
      row.appendChild(label);
      row.appendChild(copy);
      container.appendChild(row);

      if (marks.length) {
        const list = doc.createElement("ul");
        list.className = "marcas";
        for (const m of marks) {
          const li = doc.createElement("li");
          li.textContent = m.name + ": " + m.start.toFixed(2) + " a " + m.end.toFixed(2) + " s - " + m.comment;
          list.appendChild(li);
        }
        container.appendChild(list);
      }
    }

    return { kind: "browser", apiBase: "", mountClip, getClip, placeResult };
  }

  const api = { createBrowserHost };
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (typeof window !== "undefined") root.TalvoraHostBrowser = api;
})(typeof window !== "undefined" ? window : globalThis);
