// The plan picture: the clip's lanes (motion with its cuts, the ramps' regions with their
// handles) and the output's lanes (where each ramp and fast stretch plays, the speed over
// output time), drawn from a job record's "detalle". Plain positioned elements and a simple
// inline SVG per curve, rebuilt whole on every redraw; drags use pointer events with capture.
// The pure readers at the top are exported for Node tests.
"use strict";

(function (root) {
  const CURVES = ["ease", "linear", "easein", "easeout", "hold"];
  const SVG_NS = "http://www.w3.org/2000/svg";
  // The speed lane's vertical scale: log2 of the speed, so 0.5x and 2x sit equally far from
  // 1x in the middle; the curve's furthest speed (at least 0.5x or 2x) reaches the edge.
  const SPEED_LANE_MID = 20;
  const SPEED_LANE_HALF = 17;

  function fmtSeconds(s) {
    return (Math.round(s * 100) / 100).toFixed(2) + " s";
  }

  // The record's "detalle" (asked with "detalle": true), in one shape for the drawing: sample
  // frames and motion values, cut frames, each ramp's clip frames t1..t4 with speeds and curve,
  // each fast stretch's frames and speed, the output's length and its speed over output time.
  // Absent detail gives empty lists.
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
    const speed = list(d.speed_curve)
      .filter((p) => Array.isArray(p) && p.length === 2)
      .map((p) => [Number(p[0]), Number(p[1])]);
    return {
      samples: list(d.sample_frames),
      motion: list(d.motion),
      cuts: list(d.cut_frames),
      ramps,
      fast,
      outputSeconds: Number(d.output_seconds || 0),
      speed,
    };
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

  // SVG polyline points of the speed curve over `total` seconds in a 100 x 40 box.
  function speedPoints(speed, total) {
    const octaves = Math.max(1, ...speed.map(([, v]) => Math.abs(Math.log2(Math.max(v, 1e-3)))));
    const unit = SPEED_LANE_HALF / octaves;
    return speed
      .map(([t, v]) => {
        const x = (Math.max(0, Math.min(1, t / total)) * 100).toFixed(3);
        const y = SPEED_LANE_MID - Math.log2(Math.max(v, 1e-3)) * unit;
        return x + "," + Math.max(1, Math.min(39, y)).toFixed(3);
      })
      .join(" ");
  }

  // `state` is the panel's: clip, adjusted ramps, dirty flag and the played output length.
  function createPlanView(doc, state) {
    const $ = (id) => doc.getElementById(id);

    function el(tag, cls, style) {
      const e = doc.createElement(tag);
      if (cls) e.className = cls;
      if (style) Object.assign(e.style, style);
      return e;
    }
    function pct(x, total) {
      return (Math.max(0, Math.min(1, x / total)) * 100).toFixed(3) + "%";
    }
    function svgBox(cls) {
      const svg = doc.createElementNS(SVG_NS, "svg");
      svg.setAttribute("viewBox", "0 0 100 40");
      svg.setAttribute("preserveAspectRatio", "none");
      svg.setAttribute("class", cls);
      return svg;
    }
    function polyline(points, colour, width) {
      const line = doc.createElementNS(SVG_NS, "polyline");
      line.setAttribute("points", points);
      line.setAttribute("fill", "none");
      line.setAttribute("stroke", colour);
      line.setAttribute("stroke-width", width);
      return line;
    }

    function motionSvg(detail, frames) {
      const xs = detail.samples;
      const ys = detail.motion;
      if (!xs.length || xs.length !== ys.length || !(frames > 0)) return null;
      const max = Math.max.apply(null, ys.concat([1e-9]));
      const pts = xs.map((x, i) => ((x / frames) * 100).toFixed(3) + "," + (40 - (ys[i] / max) * 38).toFixed(3)).join(" ");
      const svg = svgBox("curva");
      svg.appendChild(polyline(pts, "#5fb3ff", "1.2"));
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
          region.classList.add("region-ajustada");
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
        const region = el("div", state.adjusted ? "region region-ajustada" : "region", {
          left: pct(r[0], frames),
          width: pct(r[1] - r[0], frames),
        });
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

    function button(text, onClick) {
      const b = el("button", "secundario");
      b.type = "button";
      b.textContent = text;
      b.addEventListener("click", onClick);
      return b;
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
        row.appendChild(
          button("Quitar", () => {
            edit.slow.splice(i, 1);
            edit.curves.splice(i, 1);
            markAdjusted(edit);
            draw(record);
          })
        );
        box.appendChild(row);
      });
      box.appendChild(
        button("Agregar rampa", () => {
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
          draw(record);
        })
      );
      if (state.adjusted) {
        box.appendChild(
          button("Volver a lo automatico", () => {
            state.adjusted = null;
            state.dirty = false;
            draw(record);
            $("plan-resumen").textContent = "Planear de nuevo para volver a elegir los momentos automaticamente.";
          })
        );
      }
    }

    function drawOutputLane(plan, record, total) {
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
    }

    // The speed over output time, on the same seconds as the output lane; the dashed line is
    // normal speed.
    function drawSpeedLane(plan, detail, total) {
      if (detail.speed.length < 2) return;
      const l = lane("carril-velocidad", "Velocidad");
      const svg = svgBox("curva");
      const base = doc.createElementNS(SVG_NS, "line");
      base.setAttribute("x1", "0");
      base.setAttribute("x2", "100");
      base.setAttribute("y1", String(SPEED_LANE_MID));
      base.setAttribute("y2", String(SPEED_LANE_MID));
      base.setAttribute("stroke", "#555555");
      base.setAttribute("stroke-width", "0.8");
      base.setAttribute("stroke-dasharray", "1.5 1.5");
      svg.appendChild(base);
      svg.appendChild(polyline(speedPoints(detail.speed, total), "#ffb347", "1.6"));
      l.appendChild(svg);
      const slowest = Math.min.apply(null, detail.speed.map((p) => p[1]));
      const fastest = Math.max.apply(null, detail.speed.map((p) => p[1]));
      const range = el("span", "carril-rango");
      range.textContent = (Math.round(slowest * 100) / 100).toFixed(2) + "x a " + (Math.round(fastest * 100) / 100).toFixed(2) + "x";
      l.appendChild(range);
      plan.appendChild(l);
    }

    function drawRuler(plan, total) {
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
    }

    function draw(record) {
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
      drawOutputLane(plan, record, total);
      drawSpeedLane(plan, detail, total);
      drawRuler(plan, total);

      const nr = (record.ramps || []).length;
      const nf = (record.fast_segments || []).length;
      $("plan-resumen").textContent = state.dirty
        ? "Rampas ajustadas: Planear de nuevo para ver el resultado."
        : nr + (nr === 1 ? " rampa" : " rampas") + ", " + nf + (nf === 1 ? " tramo rapido" : " tramos rapidos") +
          " - salida de " + fmtSeconds(total);
    }

    function clear() {
      state.lastPlan = null;
      $("plan").textContent = "";
      $("plan-ajustes").textContent = "";
      $("plan-resumen").textContent = "";
    }

    return { draw, clear };
  }

  const exported = { CURVES, readDetail, outputLength, speedPoints, fmtSeconds, createPlanView };
  if (typeof module === "object" && module && module.exports) module.exports = exported;
  if (typeof window !== "undefined") root.TalvoraPlanView = exported;
})(typeof window !== "undefined" ? window : globalThis);
