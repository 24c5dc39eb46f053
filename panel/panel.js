// The panel's shared logic: choices, the companion client, the plan picture and the job's
// progress. The host module (Premiere or browser) supplies the clip and takes the result;
// everything here runs the same in both. The pure parts are exported for Node tests.
"use strict";

(function (root) {
  const STORAGE_KEY = "talvora-brindo-opciones";
  const POLL_MS = 400;
  const RETRY_MS = 3000;
  const MODES = [
    ["AUTO", "Automatico"],
    ["SPORTS", "Deportes"],
    ["ARCHITECTURE", "Arquitectura"],
    ["DRONE", "Dron"],
    ["MUSIC", "Musica"],
  ];
  const DEFAULT_CHOICES = {
    mode: "AUTO",
    slow_intensity: 60,
    smoothness: 50,
    fast_intensity: 50,
    contrast: false,
    alternate_rhythm: false,
    audio: false,
    custom_name: "",
    turbo: false,
  };
  const STAGE_WORDS = {
    "en espera": "En espera de turno",
    recortando: "Recortando el clip",
    analizando: "Analizando el movimiento",
    eligiendo: "Eligiendo los momentos",
    renderizando: "Renderizando",
    uniendo: "Uniendo las partes",
    listo: "Listo",
  };

  // Playback-rate multipliers of the 0-100 intensities, as the companion computes them.
  function slowSpeed(i) {
    return 1 - (i / 100) * 0.75;
  }
  function fastSpeed(i) {
    return 1 + Math.pow(i / 100, 1.5) * 4;
  }
  function fmtSpeed(s) {
    return (Math.round(s * 100) / 100).toFixed(2) + "x";
  }
  function fmtSeconds(s) {
    return (Math.round(s * 100) / 100).toFixed(2) + " s";
  }

  function loadChoices(storage) {
    let saved = {};
    try {
      saved = JSON.parse((storage && storage.getItem(STORAGE_KEY)) || "{}") || {};
    } catch (e) {
      saved = {};
    }
    const choices = Object.assign({}, DEFAULT_CHOICES);
    for (const key of Object.keys(DEFAULT_CHOICES)) {
      if (key in saved && typeof saved[key] === typeof DEFAULT_CHOICES[key]) choices[key] = saved[key];
    }
    return choices;
  }

  function saveChoices(storage, choices) {
    try {
      if (storage) storage.setItem(STORAGE_KEY, JSON.stringify(choices));
    } catch (e) {
      // A full or disabled storage only costs the remembered choices.
    }
  }

  // The job body for a clip and the editor's choices. `adjusted` holds ramps the editor
  // moved on the plan: {slow: [[start, end], ...], curves: [...], fast: [[start, end], ...]}
  // in frames of the clip, which the companion takes as marker ranges.
  function buildBody(clip, choices, options) {
    const opts = options || {};
    const body = {
      clip_file_path: clip.clip_file_path,
      source_start_frame: clip.source_start_frame,
      source_end_frame: clip.source_end_frame,
      source_fps: clip.source_fps,
      slow_intensity: Number(choices.slow_intensity),
      smoothness: Number(choices.smoothness),
      contrast: !!choices.contrast,
      alternate_rhythm: !!choices.alternate_rhythm,
      fast_intensity: Number(choices.fast_intensity),
      mode: choices.mode,
      audio: !!choices.audio,
    };
    const name = String(choices.custom_name || "").trim();
    if (name) body.custom_name = name;
    if (choices.turbo && opts.activationCode && choices.mode === "AUTO") {
      body.turbo = true;
      body.activation_code = opts.activationCode;
    }
    const adj = opts.adjusted;
    if (adj) {
      body.marker_slow_ranges = adj.slow.map((r) => [Math.round(r[0]), Math.round(r[1])]);
      body.ramp_curves = adj.curves.slice();
      if (adj.fast && adj.fast.length) {
        body.marker_fast_ranges = adj.fast.map((r) => [Math.round(r[0]), Math.round(r[1])]);
      }
    }
    if (opts.plan) {
      body.solo_plan = true;
      body.detalle = true;
    }
    return body;
  }

  function detailList(record, key) {
    const d = record && record.detalle;
    return d && Array.isArray(d[key]) ? d[key] : [];
  }

  // The record's optional analysis detail, in one shape for the drawing: sample frames and
  // motion values, cut frames, each ramp's clip frames t1..t4 with speeds and curve, each fast
  // segment's frames and speed. Absent detail gives empty lists.
  // The record's "detalle" (asked with "detalle": true): frames of the clip throughout.
  function readDetail(record) {
    const d = (record && record.detalle) || {};
    const list = (v) => (Array.isArray(v) ? v : []);
    const ramps = list(d.ramps).map((r) => ({
      t1: Number(r.t1),
      t2: Number(r.t2),
      t3: Number(r.t3),
      t4: Number(r.t4),
      slow: r.slow_speed,
      fast: r.fast_speed,
      curve: r.curve || "ease",
    }));
    const fast = list(d.fast_segments).map((f) => ({
      start: Number(f.start_frame),
      end: Number(f.end_frame),
      speed: f.speed,
    }));
    return {
      samples: list(d.sample_frames),
      motion: list(d.motion),
      cuts: list(d.cut_frames),
      ramps,
      fast,
      outputSeconds: Number(d.output_seconds || 0),
    };
  }


  const CURVES = ["ease", "linear", "easein", "easeout", "hold"];

  // One marker per reported ramp and fast span, speeds in the comment. Speeds come from the
  // record's detail when it has them, otherwise from the choices the job was sent with.
  function markersFromRecord(record, choices) {
    const effectiveFast = choices.fast_intensity != null ? choices.fast_intensity : choices.slow_intensity;
    const marks = [];
    const detail = readDetail(record);
    const rampDetail = detail.ramps.map((r) => ({ slow_speed: r.slow, fast_speed: r.fast }));
    (record.ramps || []).forEach((span, i) => {
      const d = rampDetail[i] || {};
      let comment;
      if (record.ramps_are_fast) {
        comment = "Rafaga rapida a " + fmtSpeed(d.fast_speed || fastSpeed(effectiveFast));
      } else {
        comment = "Camara lenta a " + fmtSpeed(d.slow_speed || slowSpeed(choices.slow_intensity));
        if (choices.contrast) {
          comment += ", entrada y salida a " + fmtSpeed(d.fast_speed || fastSpeed(effectiveFast));
        }
      }
      marks.push({ name: "Rampa " + (i + 1), comment, start: span.start_seconds, end: span.end_seconds });
    });
    const fastDetail = detail.fast.map((f) => ({ speed: f.speed }));
    (record.fast_segments || []).forEach((span, i) => {
      const d = fastDetail[i] || {};
      const speed = d.speed || fastSpeed(effectiveFast);
      marks.push({
        name: "Rapido " + (i + 1),
        comment: "Camara rapida a " + fmtSpeed(speed),
        start: span.start_seconds,
        end: span.end_seconds,
      });
    });
    return marks;
  }

  // Length of the output timeline to draw: the detail's when it reports one, else the
  // furthest reported span or the clip's own length, whichever is longer.
  function outputLength(record, clip) {
    const reported = readDetail(record).outputSeconds;
    if (reported > 0) return reported;
    let end = 0;
    for (const s of (record.ramps || []).concat(record.fast_segments || [])) end = Math.max(end, s.end_seconds);
    const clipSeconds = clip ? (clip.source_end_frame - clip.source_start_frame) / clip.source_fps : 0;
    return Math.max(end, clipSeconds, 0.001);
  }

  function progressText(p) {
    const words = STAGE_WORDS[p.stage] || p.stage || "";
    const pct = Math.floor((p.fraction || 0) * 100) + " %";
    const eta = p.eta_seconds == null ? "calculando el tiempo" : "quedan " + Math.ceil(p.eta_seconds) + " s";
    return words + " - " + pct + " - " + eta;
  }

  // ---------------------------------------------------------------------------------------
  // The page. Everything below touches the document.

  function createApi(base, fetchFn) {
    async function call(method, path, body) {
      const init = { method, headers: {} };
      if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      const res = await fetchFn(base + path, init);
      const data = await res.json();
      return data;
    }
    return {
      get: (path) => call("GET", path),
      post: (path, body) => call("POST", path, body === undefined ? {} : body),
    };
  }

  function startPanel(doc, host, storage, fetchFn) {
    const $ = (id) => doc.getElementById(id);
    const api = createApi(host.apiBase, fetchFn);
    const choices = loadChoices(storage);
    const state = {
      online: null,
      job: null, // {id, plan: bool}
      clip: null,
      lastPlan: null,
      outputSeconds: 0,
      dirty: false, // adjusted ramps not planned yet
      adjusted: null,
      activationCode: "",
    };

    // Controls: each one bound to a choice and remembered.
    const controls = doc.querySelectorAll("[data-choice]");
    controls.forEach((el) => {
      const key = el.getAttribute("data-choice");
      if (el.type === "checkbox") el.checked = !!choices[key];
      else el.value = String(choices[key]);
      const update = () => {
        choices[key] = el.type === "checkbox" ? el.checked : el.type === "range" ? Number(el.value) : el.value;
        const out = doc.querySelector('[data-value-of="' + key + '"]');
        if (out) out.textContent = String(choices[key]);
        saveChoices(storage, choices);
      };
      el.addEventListener("input", update);
      el.addEventListener("change", update);
      const out = doc.querySelector('[data-value-of="' + key + '"]');
      if (out) out.textContent = String(choices[key]);
    });

    const codeField = $("codigo");
    codeField.addEventListener("change", async () => {
      state.activationCode = codeField.value.trim();
      try {
        await api.post("/activation-code", { code: state.activationCode });
      } catch (e) {
        showError("No se pudo guardar el codigo Turbo", String(e));
      }
    });

    function setBusy(busy) {
      $("planear").disabled = busy || !state.online;
      $("renderizar").disabled = busy || !state.online;
      $("cancelar").disabled = !busy;
    }

    function showError(sentence, trace) {
      const box = $("error");
      box.hidden = false;
      $("error-texto").textContent = sentence;
      const details = $("error-detalle");
      details.textContent = trace || "";
      details.hidden = true;
      $("error-toggle").hidden = !trace;
    }
    function clearError() {
      $("error").hidden = true;
    }
    $("error-toggle").addEventListener("click", () => {
      const d = $("error-detalle");
      d.hidden = !d.hidden;
    });

    function showAvisos(list) {
      const box = $("avisos");
      box.textContent = "";
      box.hidden = !list || list.length === 0;
      for (const text of list || []) {
        const li = doc.createElement("li");
        li.textContent = text;
        box.appendChild(li);
      }
    }

    function showProgress(p) {
      const bar = $("progreso");
      bar.value = p.fraction || 0;
      bar.setAttribute("aria-valuenow", String(Math.round((p.fraction || 0) * 100)));
      $("etapa").textContent = progressText(p);
    }

    // --- The plan picture ---------------------------------------------------------------

    function el(tag, cls, style) {
      const e = doc.createElement(tag);
      if (cls) e.className = cls;
      if (style) Object.assign(e.style, style);
      return e;
    }
    function pct(x, total) {
      return (Math.max(0, Math.min(1, x / total)) * 100).toFixed(3) + "%";
    }

    function motionSvg(detail, frames) {
      const xs = detail.samples;
      const ys = detail.motion;
      if (!xs.length || xs.length !== ys.length || !(frames > 0)) return null;
      const max = Math.max.apply(null, ys.concat([1e-9]));
      const pts = xs.map((x, i) => ((x / frames) * 100).toFixed(3) + "," + (40 - (ys[i] / max) * 38).toFixed(3)).join(" ");
      const ns = "http://www.w3.org/2000/svg";
      const svg = doc.createElementNS(ns, "svg");
      svg.setAttribute("viewBox", "0 0 100 40");
      svg.setAttribute("preserveAspectRatio", "none");
      svg.setAttribute("class", "curva");
      const line = doc.createElementNS(ns, "polyline");
      line.setAttribute("points", pts);
      line.setAttribute("fill", "none");
      line.setAttribute("stroke", "#5fb3ff");
      line.setAttribute("stroke-width", "0.6");
      svg.appendChild(line);
      return svg;
    }

    function lane(cls, name) {
      const l = el("div", "carril " + cls);
      l.appendChild(el("span", "carril-nombre")).textContent = name;
      return l;
    }

    // The ramps being adjusted: clip frames and curve per ramp, edited in place by the
    // handles and the controls below the picture.
    function editableRamps(record) {
      if (state.adjusted) return state.adjusted;
      const detail = readDetail(record);
      return {
        slow: detail.ramps.filter((r) => r.t4 > r.t1).map((r) => [r.t1, r.t4]),
        curves: detail.ramps.filter((r) => r.t4 > r.t1).map((r) => r.curve),
        fast: [],
      };
    }

    function markAdjusted(edit) {
      state.adjusted = edit;
      state.dirty = true;
      $("plan-resumen").textContent = "Rampas ajustadas: Planear de nuevo para ver el resultado.";
    }

    // Dragging a handle moves one edge of a ramp in clip frames; the whole region moves when
    // its body is dragged. Pointer capture keeps the drag when the pointer leaves the handle.
    function attachDrag(target, region, laneEl, edit, i, which, frames) {
      target.addEventListener("pointerdown", (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        target.setPointerCapture(ev.pointerId);
        const rect = laneEl.getBoundingClientRect();
        const startX = ev.clientX;
        const orig = edit.slow[i].slice();
        const move = (e) => {
          const df = ((e.clientX - startX) / rect.width) * frames;
          let [a, b] = orig;
          if (which === "inicio") a = Math.min(Math.max(0, orig[0] + df), orig[1] - 2);
          else if (which === "fin") b = Math.max(Math.min(frames, orig[1] + df), orig[0] + 2);
          else {
            const shift = Math.min(Math.max(df, -orig[0]), frames - orig[1]);
            a = orig[0] + shift;
            b = orig[1] + shift;
          }
          edit.slow[i] = [Math.round(a), Math.round(b)];
          region.style.left = pct(edit.slow[i][0], frames);
          region.style.width = pct(edit.slow[i][1] - edit.slow[i][0], frames);
        };
        const up = (e) => {
          target.removeEventListener("pointermove", move);
          target.removeEventListener("pointerup", up);
          target.removeEventListener("pointercancel", up);
          try {
            target.releasePointerCapture(e.pointerId);
          } catch (err) {
            // Already released by the browser.
          }
          markAdjusted(edit);
        };
        target.addEventListener("pointermove", move);
        target.addEventListener("pointerup", up);
        target.addEventListener("pointercancel", up);
      });
    }

    function drawSourceLane(plan, record, frames) {
      const edit = editableRamps(record);
      const detail = readDetail(record);
      if (!(frames > 0) || (!edit.slow.length && !detail.ramps.length)) return;
      const l = lane("carril-fuente", "Clip");
      for (const f of detail.fast) {
        if (f.end > f.start) {
          l.appendChild(el("div", "rapido", { left: pct(f.start, frames), width: pct(f.end - f.start, frames) }));
        }
      }
      edit.slow.forEach((r, i) => {
        const region = el("div", "region", { left: pct(r[0], frames), width: pct(r[1] - r[0], frames) });
        region.setAttribute("data-indice", String(i));
        const d = state.adjusted ? null : detail.ramps.filter((x) => x.t4 > x.t1)[i];
        if (d && d.t3 > d.t2) {
          const len = d.t4 - d.t1;
          region.appendChild(el("div", "nucleo", { left: pct(d.t2 - d.t1, len), right: pct(d.t4 - d.t3, len) }));
        }
        const a = el("div", "asa asa-inicio");
        const b = el("div", "asa asa-fin");
        region.appendChild(a);
        region.appendChild(b);
        attachDrag(a, region, l, edit, i, "inicio", frames);
        attachDrag(b, region, l, edit, i, "fin", frames);
        attachDrag(region, region, l, edit, i, "todo", frames);
        l.appendChild(region);
      });
      plan.appendChild(l);
      drawRampControls(record, edit, frames);
    }

    // Per ramp: its curve and a remove button; plus a button that adds a ramp in the middle
    // of the clip's largest free stretch.
    function drawRampControls(record, edit, frames) {
      const box = $("plan-ajustes");
      box.textContent = "";
      edit.slow.forEach((r, i) => {
        const row = el("div", "fila ajuste");
        const label = el("label", "campo campo-ancho");
        label.appendChild(el("span")).textContent = "Curva de la rampa " + (i + 1);
        const select = el("select");
        for (const c of CURVES) {
          const o = el("option");
          o.value = c;
          o.textContent = c;
          select.appendChild(o);
        }
        select.value = edit.curves[i] || "ease";
        select.addEventListener("change", () => {
          edit.curves[i] = select.value;
          markAdjusted(edit);
        });
        label.appendChild(select);
        row.appendChild(label);
        const remove = el("button", "secundario");
        remove.type = "button";
        remove.textContent = "Quitar";
        remove.addEventListener("click", () => {
          edit.slow.splice(i, 1);
          edit.curves.splice(i, 1);
          markAdjusted(edit);
          drawPlan(record);
        });
        row.appendChild(remove);
        box.appendChild(row);
      });
      const add = el("button", "secundario");
      add.type = "button";
      add.textContent = "Agregar rampa";
      add.addEventListener("click", () => {
        const taken = edit.slow.slice().sort((x, y) => x[0] - y[0]);
        let best = [0, frames];
        let bestLen = -1;
        let cursor = 0;
        for (const r of taken.concat([[frames, frames]])) {
          if (r[0] - cursor > bestLen) {
            bestLen = r[0] - cursor;
            best = [cursor, r[0]];
          }
          cursor = Math.max(cursor, r[1]);
        }
        const mid = (best[0] + best[1]) / 2;
        const half = Math.max(1, Math.min(frames / 10, (best[1] - best[0]) / 3));
        edit.slow.push([Math.round(mid - half), Math.round(mid + half)]);
        edit.curves.push("ease");
        markAdjusted(edit);
        drawPlan(record);
      });
      box.appendChild(add);
      if (state.adjusted) {
        const reset = el("button", "secundario");
        reset.type = "button";
        reset.textContent = "Volver a lo automatico";
        reset.addEventListener("click", () => {
          state.adjusted = null;
          state.dirty = false;
          drawPlan(record);
          $("plan-resumen").textContent = "Planear de nuevo para volver a elegir los momentos automaticamente.";
        });
        box.appendChild(reset);
      }
    }

    function drawPlan(record) {
      state.lastPlan = record;
      const plan = $("plan");
      plan.textContent = "";
      $("plan-ajustes").textContent = "";
      const total = state.outputSeconds || outputLength(record, state.clip);
      const frames = state.clip ? state.clip.source_end_frame - state.clip.source_start_frame : 0;
      const detail = readDetail(record);

      const svg = motionSvg(detail, frames);
      if (svg) {
        const l = lane("carril-movimiento", "Movimiento");
        l.appendChild(svg);
        for (const cut of detail.cuts) l.appendChild(el("div", "corte", { left: pct(cut, frames) }));
        plan.appendChild(l);
      }
      drawSourceLane(plan, record, frames);

      const out = lane("carril-salida", "Salida");
      (record.fast_segments || []).forEach((s, i) => {
        const seg = el("div", "rapido", {
          left: pct(s.start_seconds, total),
          width: pct(s.end_seconds - s.start_seconds, total),
        });
        seg.setAttribute("data-inicio", String(s.start_seconds));
        seg.setAttribute("data-fin", String(s.end_seconds));
        seg.title = "Rapido " + (i + 1) + ": " + fmtSeconds(s.start_seconds) + " a " + fmtSeconds(s.end_seconds);
        out.appendChild(seg);
      });
      (record.ramps || []).forEach((s, i) => {
        const ramp = el("div", record.ramps_are_fast ? "rampa rampa-rapida" : "rampa", {
          left: pct(s.start_seconds, total),
          width: pct(s.end_seconds - s.start_seconds, total),
        });
        ramp.setAttribute("data-inicio", String(s.start_seconds));
        ramp.setAttribute("data-fin", String(s.end_seconds));
        ramp.setAttribute("data-indice", String(i));
        ramp.appendChild(el("span", "rampa-nombre")).textContent = String(i + 1);
        ramp.title = "Rampa " + (i + 1) + ": " + fmtSeconds(s.start_seconds) + " a " + fmtSeconds(s.end_seconds);
        out.appendChild(ramp);
      });
      plan.appendChild(out);

      const ruler = el("div", "regla");
      const steps = 4;
      for (let k = 0; k <= steps; k++) {
        const t = (total * k) / steps;
        const tick = el("span", "marca", { left: pct(t, total) });
        tick.textContent = fmtSeconds(t);
        if (k === steps) {
          tick.style.left = "auto";
          tick.style.right = "0";
        }
        ruler.appendChild(tick);
      }
      plan.appendChild(ruler);

      const nr = (record.ramps || []).length;
      const nf = (record.fast_segments || []).length;
      $("plan-resumen").textContent = state.dirty
        ? "Rampas ajustadas: Planear de nuevo para ver el resultado."
        : nr + (nr === 1 ? " rampa" : " rampas") + ", " + nf + (nf === 1 ? " tramo rapido" : " tramos rapidos") +
          " - salida de " + fmtSeconds(total);
    }

    // --- Jobs ---------------------------------------------------------------------------

    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

    async function runJob(plan) {
      clearError();
      showAvisos([]);
      $("progreso-caja").hidden = true;
      $("resultado").hidden = true;
      $("resultado-host").textContent = "";
      let clip;
      try {
        clip = await host.getClip();
      } catch (e) {
        showError(e.message || String(e));
        return;
      }
      if (!state.clip || state.clip.clip_file_path !== clip.clip_file_path ||
          state.clip.source_start_frame !== clip.source_start_frame ||
          state.clip.source_end_frame !== clip.source_end_frame) {
        // Another clip: the plan on screen and any adjusted ramps belonged to the old one.
        state.adjusted = null;
        state.dirty = false;
        state.lastPlan = null;
        $("plan").textContent = "";
        $("plan-resumen").textContent = "";
      }
      state.clip = clip;
      $("clip-resumen").textContent =
        clip.name + " - cuadros " + clip.source_start_frame + " a " + clip.source_end_frame + " a " + clip.source_fps + " cps";
      const body = buildBody(clip, choices, {
        plan,
        adjusted: state.adjusted,
        activationCode: state.activationCode,
      });
      setBusy(true);
      showProgress({ stage: "en espera", fraction: 0, eta_seconds: null });
      $("progreso-caja").hidden = false;
      try {
        const started = await api.post("/aplicar", body);
        if (!started.ok) throw new Error(started.error || "El companion rechazo el trabajo");
        state.job = { id: started.job_id, plan };
        let record;
        for (;;) {
          const [estado, progreso] = await Promise.all([
            api.get("/estado/" + started.job_id),
            api.get("/progreso/" + started.job_id).catch(() => null),
          ]);
          if (progreso && progreso.ok) showProgress(progreso);
          if (estado.status !== "running") {
            record = estado;
            break;
          }
          await sleep(POLL_MS);
        }
        if (record.status === "error") {
          // A cancelled or failed job: the last stage shown would read as still going.
          $("progreso-caja").hidden = true;
          showError(record.error, record.traceback);
          return;
        }
        const result = record.result;
        showProgress({ stage: "listo", fraction: 1, eta_seconds: 0 });
        showAvisos(result.avisos);
        state.outputSeconds = 0;
        if (plan) state.dirty = false;
        drawPlan(result);
        if (!plan) {
          const marks = markersFromRecord(result, choices);
          $("resultado").hidden = false;
          $("resultado-texto").textContent = "Render listo: " + result.render_path;
          await host.placeResult(result, marks, started.job_id, $("resultado-host"), (seconds) => {
            // The played render tells the output's true length; redraw against it.
            state.outputSeconds = seconds;
            drawPlan(result);
          });
        }
      } catch (e) {
        showError("No se pudo completar el trabajo", e && e.stack ? e.stack : String(e));
      } finally {
        state.job = null;
        setBusy(false);
      }
    }

    $("planear").addEventListener("click", () => runJob(true));
    $("renderizar").addEventListener("click", () => runJob(false));
    $("cancelar").addEventListener("click", async () => {
      if (!state.job) return;
      try {
        await api.post("/cancelar/" + state.job.id);
      } catch (e) {
        showError("No se pudo cancelar el trabajo", String(e));
      }
    });

    // --- The companion's presence ---------------------------------------------------------

    async function checkOnline() {
      let up = false;
      try {
        const r = await api.get("/ping");
        up = !!(r && r.ok);
      } catch (e) {
        up = false;
      }
      if (up !== state.online) {
        state.online = up;
        $("sin-companion").hidden = up;
        setBusy(!!state.job);
        if (up) {
          try {
            const r = await api.get("/activation-code");
            if (r.ok) {
              state.activationCode = r.code || "";
              codeField.value = state.activationCode;
            }
          } catch (e) {
            // The code field just stays empty.
          }
        }
      }
      setTimeout(checkOnline, up ? RETRY_MS * 3 : RETRY_MS);
    }

    if (host.mountClip) host.mountClip($("clip"), api);
    setBusy(false);
    checkOnline();
    return { state, choices, drawPlan, setClip: (clip) => (state.clip = clip) };
  }

  const exported = {
    MODES,
    DEFAULT_CHOICES,
    slowSpeed,
    fastSpeed,
    loadChoices,
    saveChoices,
    buildBody,
    markersFromRecord,
    outputLength,
    progressText,
    startPanel,
  };
  if (typeof module === "object" && module && module.exports) module.exports = exported;
  if (typeof window !== "undefined") root.TalvoraPanel = exported;

  // The page picks its host at load: UXP has the `premierepro` module, a browser does not.
  if (typeof document !== "undefined" && typeof window !== "undefined") {
    const boot = () => {
      let host = null;
      try {
        if (typeof require === "function") {
          host = root.TalvoraHostPremiere.createPremiereHost(require("premierepro"));
        }
      } catch (e) {
        host = null;
      }
      if (!host) host = root.TalvoraHostBrowser.createBrowserHost(document);
      document.body.setAttribute("data-host", host.kind);
      root.talvoraPanel = startPanel(document, host, root.localStorage, root.fetch.bind(root));
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
    else boot();
  }
})(typeof window !== "undefined" ? window : globalThis);
