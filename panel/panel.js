// The panel's shared logic: choices, the companion client, the plan picture and the job's
// progress. The host module (Premiere or browser) supplies the clip and takes the result;
// everything here runs the same in both. The pure parts are exported for Node tests.
"use strict";

(function (root) {
  // The plan picture: loaded by its own script tag in the page, required in Node.
  const PlanView = root.TalvoraPlanView || require("./plan_view.js");
  const { readDetail, outputLength } = PlanView;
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
    if (opts.plan) body.solo_plan = true;
    // The plan picture is drawn from the record's detail, after a render as after a plan.
    body.detalle = true;
    return body;
  }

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

    const view = PlanView.createPlanView(doc, state);
    const drawPlan = (record) => view.draw(record);

    // --- Jobs ---------------------------------------------------------------------------

    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

    function forgetClip() {
      state.clip = null;
      state.adjusted = null;
      state.dirty = false;
      state.outputSeconds = 0;
      view.clear();
      $("clip-resumen").textContent = "";
    }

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
        // No clip now: what is on screen described the last one, and would read as this one.
        forgetClip();
        showError(e.message || String(e));
        return;
      }
      if (!state.clip || state.clip.clip_file_path !== clip.clip_file_path ||
          state.clip.source_start_frame !== clip.source_start_frame ||
          state.clip.source_end_frame !== clip.source_end_frame) {
        // Another clip: the plan on screen and any adjusted ramps belonged to the old one.
        forgetClip();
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
