// The group's live map: every pilot who shares, from the relay's live feed (/api/map/live, one
// server-sent event about once a second), drawn on Natural Earth's outlines with the airports of
// OpenFlights; the pilot's own aircraft live from the plug-in on this computer, when it trusts
// this page. Whatever the feed or the plug-in says is shown as text (never as markup).
"use strict";

(() => {
  const FEED = "/api/map/live";
  const BADGE_MS = 60000;        // a landing's badge stays on its aircraft this long
  const ROW_PX = 26;             // height of one row of the pilot list
  const LOCAL_RETRY_MS = 15000;  // how often the plug-in on this computer is looked for
  const STALE_MS = 2500;         // a pilot whose last State is older is drawn as stale
  const GONE_MS = 30000;         // and this old, it leaves the page (the relay drops it as well)
  const FEED_DOWN_MS = 3500;     // no update from the feed this long: the page is marked as not live
  const TRAIL_EVERY_MS = 10000;  // a point of a pilot's trail at most this often
  const TRAIL_POINTS = 60;       // so a trail is the last 10 minutes the page has seen
  const LABELS_MAX = 400;        // labels placed in one drawing at most
  const GROUND_KT = 40;          // slower than this counts as on the ground
  const FINE_ZOOM = 7;           // from this zoom on, the land's 1:10m outline
  const AIRPORTS_ZOOM = 6;       // airports drawn from this zoom on, their codes from the next
  const params = new URLSearchParams(location.search);
  const LOCAL = `http://127.0.0.1:${Number(params.get("map_port")) || 49080}`;
  // ft: altitudes above it read as flight levels (18,000 ft unless the address says, ?ta=6000)
  const TRANSITION_FT = Number(params.get("ta")) > 0 ? Number(params.get("ta")) : 18000;

  const $ = (id) => document.getElementById(id);
  // A number from outside (the feed, the plug-in's answers), or undefined for anything else.
  const finite = (v) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  const pilots = new Map();  // k -> pilot
  let landings = [];         // newest last
  let selected = null;       // k of the pilot whose card is open
  let following = false;
  let sortKey = "cs";
  let sortDir = 1;
  let own = null;            // the plug-in's live JSON, while it answers
  let ownK = null;           // the own sender id, from the plug-in's relay id
  let sorted = [];           // the list's pilots, as sorted and filtered
  const updateMs = [];       // main-thread time of the last updates, ms
  let wholes = 0;            // whole maps received: one a connection to the feed
  let lastFeedAt = 0;        // ms (Date.now()) of the last update from the feed; 0: none yet
  let feedDown = false;
  let wanted = decodeURIComponent(location.hash.slice(1));  // the pilot the address names, until found
  let airports = [];         // [icao, iata, name, lat, lon]
  const airportByCode = new Map();

  // ---- Colours, as the system prefers unless the switch says otherwise.
  const dark = matchMedia("(prefers-color-scheme: dark)");
  let themeChoice = localStorage.getItem("corvane-map-theme") || "auto";  // auto | dark | light
  const palettes = {
    light: { land: "#e9e4d6", border: "#b9ae94", plane: "#20303f", stale: "#8d96a0", mine: "#0b63c9",
             chosen: "#d2430f", halo: "rgba(255,255,255,0.75)", text: "#1b2733", airport: "#6b5a9e",
             route: "#d2430f", trail: "#0b63c9" },
    dark: { land: "#26313a", border: "#3f4d59", plane: "#d6dee6", stale: "#66727d", mine: "#6fb0ff",
            chosen: "#ff8a50", halo: "rgba(14,22,30,0.75)", text: "#e8eef4", airport: "#b3a4e6",
            route: "#ff8a50", trail: "#6fb0ff" },
  };
  const themeName = () => (themeChoice === "auto" ? (dark.matches ? "dark" : "light") : themeChoice);
  let colours = palettes[themeName()];

  // ---- The map and its base layer: nothing but land and borders, no tiles; three copies of the
  // world, so that land is under the aircraft on whichever copy the view shows.
  const map = L.map("map", {
    worldCopyJump: true, preferCanvas: true, minZoom: 2, maxZoom: 13, attributionControl: false,
    zoomSnap: 0.5, center: [47, 8], zoom: 5, maxBounds: [[-89, -540], [89, 540]], maxBoundsViscosity: 1,
  });
  L.control.attribution({ prefix: '<a href="/licenses.txt">Leaflet · Natural Earth · OpenFlights</a>' }).addTo(map);
  const outlines = L.canvas({ padding: 0.5 });
  const COPIES = [-360, 0, 360];
  const landLayers = { coarse: [], fine: [] };
  const borderLayers = [];
  // Filled by the nonzero rule, not Leaflet's even-odd: where rings overlap (simplified ones may
  // cross themselves) even-odd leaves holes in the land.
  const landStyle = () => ({ stroke: false, fillColor: colours.land, fillOpacity: 1, fillRule: "nonzero" });
  const borderStyle = () => ({ color: colours.border, weight: 0.8, opacity: 1, fill: false });
  // The outlines' rings are cut at the antimeridian and joined again there when land is merged:
  // such a ring jumps from +180 to -180 and back, and drawn flat it would span the whole world,
  // filling (or emptying) a band of latitudes across the map. Unwrapped, it is whole and may run
  // past 180 degrees (the copies of the world show that part); a ring that goes round a pole
  // (Antarctica) stays as it is.
  function unwrap(points) {
    const out = points.map((c) => [c[0], c[1]]);
    for (let i = 1; i < out.length; i++) out[i][0] += 360 * Math.round((out[i - 1][0] - out[i][0]) / 360);
    const closedRing = points.length > 2 && points[0][0] === points[points.length - 1][0] &&
      points[0][1] === points[points.length - 1][1];
    return closedRing && Math.abs(out[out.length - 1][0] - out[0][0]) > 1 ? points : out;
  }
  function unwrapped(geo) {
    if (geo.type === "FeatureCollection") return { ...geo, features: geo.features.map(unwrapped) };
    if (geo.type === "Feature") return { ...geo, geometry: unwrapped(geo.geometry) };
    const c = geo.coordinates;
    switch (geo.type) {
      case "LineString": return { ...geo, coordinates: unwrap(c) };
      case "MultiLineString": case "Polygon": return { ...geo, coordinates: c.map(unwrap) };
      case "MultiPolygon": return { ...geo, coordinates: c.map((polygon) => polygon.map(unwrap)) };
      default: return geo;
    }
  }
  const copies = (geo, style) => COPIES.map((shift) => L.geoJSON(geo, {
    renderer: outlines, interactive: false, style,
    coordsToLatLng: (c) => L.latLng(c[1], c[0] + shift),
  }));
  let fineWanted = false;
  fetch(document.body.dataset.world)
    .then((r) => r.json())
    .then((world) => {
      landLayers.coarse = copies(unwrapped(topojson.feature(world, world.objects.land)), landStyle);
      borderLayers.push(...copies(unwrapped(topojson.mesh(world, world.objects.countries, (a, b) => a !== b)),
                                  borderStyle));
      showLand();
    });
  // The finer land, read only once a zoom needs it.
  function showLand() {
    const fine = map.getZoom() >= FINE_ZOOM;
    if (fine && !fineWanted) {
      fineWanted = true;
      fetch(document.body.dataset.landFine)
        .then((r) => r.json())
        .then((land) => {
          landLayers.fine = copies(unwrapped(topojson.feature(land, land.objects.land)), landStyle);
          showLand();
        });
    }
    const useFine = fine && landLayers.fine.length > 0;
    for (const layer of landLayers.coarse) toggle(layer, !useFine);
    for (const layer of landLayers.fine) toggle(layer, useFine);
    for (const layer of borderLayers) {
      toggle(layer, true);
      layer.bringToFront();
    }
  }
  function toggle(layer, on) {
    if (on && !map.hasLayer(layer)) layer.addTo(map);
    if (!on && map.hasLayer(layer)) layer.remove();
  }
  map.on("zoomend", showLand);

  fetch(document.body.dataset.airports)
    .then((r) => r.json())
    .then((list) => {
      airports = list.filter((a) => Array.isArray(a) && a.length === 5 && Number.isFinite(a[3]) && Number.isFinite(a[4]));
      for (const a of airports) {
        airportByCode.set(a[0], a);
        if (a[1] && !airportByCode.has(a[1])) airportByCode.set(a[1], a);
      }
      scheduleDraw();
      renderCard();
    });

  // ---- Texts, in the units pilots read.
  const grouped = (n) => Math.round(n).toLocaleString("en-US");
  const fpm = (vs) => (vs > 0 ? `+${vs}` : `${vs}`);
  const orDash = (v) => (v === undefined || v === null || v === "" ? "—" : String(v));
  const route = (p) => (p.from || p.to ? `${p.from || "?"} → ${p.to || "?"}` : "");
  const twoDecimals = (v) => (finite(v) === undefined ? "—" : v.toFixed(2));
  const landingText = (l) => `${fpm(l.vs)} fpm, ${twoDecimals(l.g)} G, ` +
    (l.b === 0 ? "no bounce" : l.b === 1 ? "1 bounce" : `${l.b} bounces`);
  const altitudeText = (ft) => (typeof ft !== "number" ? "—" : ft >= TRANSITION_FT ?
    `FL${String(Math.round(ft / 100)).padStart(3, "0")}` : `${grouped(ft)} ft`);
  const trendMark = (p) => (p.vs > 300 ? "↑" : p.vs < -300 ? "↓" : "");
  const clock = (ms) => new Date(ms).toLocaleTimeString("en-GB");
  const lastStateAt = (p) => p.quietAt ?? lastFeedAt;
  const ageMs = (p, now) => now - lastStateAt(p);
  // Quiet by the feed's word, or every pilot while the feed itself is silent.
  const isStale = (p, now) => (p.quietAt ? now - p.quietAt > STALE_MS : now - lastFeedAt > FEED_DOWN_MS);
  const ageText = (ms) => (ms < 1500 ? "live" : ms < 120000 ? `${Math.round(ms / 1000)} s ago` :
    `${Math.round(ms / 60000)} min ago`);

  // ---- Search and filters: the list and the map show the pilots that match.
  let query = "";
  let phase = "";   // "", air, ground
  let band = "";    // "", low, mid, high
  function matches(p) {
    if (phase === "air" && !(p.gs >= GROUND_KT)) return false;
    if (phase === "ground" && !(p.gs < GROUND_KT)) return false;
    if (band === "low" && !(p.alt < 10000)) return false;
    if (band === "mid" && !(p.alt >= 10000 && p.alt <= 24500)) return false;
    if (band === "high" && !(p.alt > 24500)) return false;
    if (!query) return true;
    return [p.cs, p.reg, p.type, p.model, p.from, p.to].some((t) => t && t.toLowerCase().includes(query)) ||
      [p.from, p.to].some((code) => code && airportByCode.get(code)?.[2].toLowerCase().includes(query));
  }
  const filtering = () => query !== "" || phase !== "" || band !== "";

  // ---- The aircraft: one canvas above the outlines, drawn again at most once a frame; the own
  // aircraft on a canvas of its own above that, so that the plug-in's updates move only it.
  const PLANE = new Path2D("M0 -10 L1.6 -6 L1.6 -2 L10 2.5 L10 4.5 L1.6 2.4 L1.2 6.5 L4.2 8.6 L4.2 10 L0 9 " +
                           "L-4.2 10 L-4.2 8.6 L-1.2 6.5 L-1.6 2.4 L-10 4.5 L-10 2.5 L-1.6 -2 L-1.6 -6 Z");
  const drawn = [];  // what the last draw put on the canvas: {k, x, y}
  // The aircraft are drawn at once for an update of the feed (about once a second: drawn in the
  // task that read it, the browser has least to do), and for anything else at the next frame,
  // once however often asked, unless an update drew them meanwhile.
  let draws = 0;
  let drawPending = false;
  function drawNow() {
    draws++;
    planes.draw();
    ownLayer.draw();
  }
  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    const asked = draws;
    requestAnimationFrame(() => {
      drawPending = false;
      if (draws === asked) drawNow();
    });
  }

  map.createPane("planes").style.zIndex = 650;
  map.createPane("own").style.zIndex = 660;
  // A canvas over the map in a pane of its own, drawn by `paint(ctx, size, ratio, origin)` in
  // pixels of the map's container less `origin`. It covers the whole map, or with `area` only the
  // box that area() gives ({x, y, w, h} in the container's pixels, or null for nothing to draw):
  // a small canvas costs the browser little to draw again.
  const CanvasLayer = L.Layer.extend({
    initialize(pane, paint, area = null) {
      this.pane = pane;
      this.paint = paint;
      this.area = area;
    },
    onAdd(m) {
      this.canvas = L.DomUtil.create("canvas", "planes");
      m.getPane(this.pane).appendChild(this.canvas);
      m.on("moveend zoomend resize viewreset", this.draw, this);
      m.on("zoomstart", () => { this.canvas.style.visibility = "hidden"; });
      this.draw();
    },
    onRemove(m) {
      m.off("moveend zoomend resize viewreset", this.draw, this);
      this.canvas.remove();
    },
    draw() {
      const canvas = this.canvas;
      const size = map.getSize();
      const box = this.area ? this.area() : { x: 0, y: 0, w: size.x, h: size.y };
      if (!box) {
        canvas.style.visibility = "hidden";
        return;
      }
      const ratio = window.devicePixelRatio || 1;
      if (canvas.width !== box.w * ratio || canvas.height !== box.h * ratio) {
        canvas.width = box.w * ratio;
        canvas.height = box.h * ratio;
        canvas.style.width = `${box.w}px`;
        canvas.style.height = `${box.h}px`;
      }
      L.DomUtil.setPosition(canvas, map.containerPointToLayerPoint([box.x, box.y]));
      canvas.style.visibility = "visible";
      const ctx = canvas.getContext("2d");
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.font = "11px system-ui, sans-serif";
      ctx.lineJoin = "round";
      this.paint(ctx, size, ratio, box);
    },
  });

  // The point of a position on the copy of the world nearest the view's centre.
  function screenPoint(lat, lon, centerLon) {
    return map.latLngToContainerPoint([lat, lon + 360 * Math.round((centerLon - lon) / 360)]);
  }
  const inView = (pt, size, margin) => pt.x >= -margin && pt.y >= -margin && pt.x <= size.x + margin &&
    pt.y <= size.y + margin;

  // Labels placed without overlap: each takes a box beside its aircraft where no box taken
  // before lies, looked up on a grid of cells.
  class Placer {
    constructor() {
      this.cells = new Map();
    }
    key(cx, cy) {
      return cx * 4096 + cy;
    }
    free(box) {
      for (let cx = Math.floor(box[0] / 64); cx <= Math.floor(box[2] / 64); cx++) {
        for (let cy = Math.floor(box[1] / 32); cy <= Math.floor(box[3] / 32); cy++) {
          for (const b of this.cells.get(this.key(cx, cy)) || []) {
            if (b[0] < box[2] && box[0] < b[2] && b[1] < box[3] && box[1] < b[3]) return false;
          }
        }
      }
      return true;
    }
    take(box) {
      for (let cx = Math.floor(box[0] / 64); cx <= Math.floor(box[2] / 64); cx++) {
        for (let cy = Math.floor(box[1] / 32); cy <= Math.floor(box[3] / 32); cy++) {
          const k = this.key(cx, cy);
          if (!this.cells.has(k)) this.cells.set(k, []);
          this.cells.get(k).push(box);
        }
      }
    }
    // The first free spot of the usual four for a w x h label beside (x, y), taken; or null.
    place(x, y, w, h) {
      for (const [dx, dy] of [[12, -h / 2], [-12 - w, -h / 2], [8, -h - 8], [8, 8]]) {
        const box = [x + dx, y + dy, x + dx + w, y + dy + h];
        if (this.free(box)) {
          this.take(box);
          return box;
        }
      }
      return null;
    }
  }

  // A label's two lines: the callsign, and the altitude with its trend (and its age when stale).
  function labelLines(p, mine, stale = false, now = 0) {
    const name = p.cs || (mine ? "you" : "");
    const alt = typeof p.alt === "number" ? `${altitudeText(p.alt)}${trendMark(p)}` : "";
    const age = stale ? ageText(ageMs(p, now)) : "";
    return [name, alt && age ? `${alt} · ${age}` : alt || age];
  }

  // A label's width in px, measured again only when its text changed.
  function labelWidth(ctx, p, lines) {
    const text = lines.join("\n");
    if (p.labelText !== text) {
      p.labelText = text;
      p.labelWidth = Math.max(ctx.measureText(lines[0]).width, ctx.measureText(lines[1]).width) + 5;
    }
    return p.labelWidth;
  }

  // A label on a pale (dark) ground of its box: a ground costs the canvas far less than an
  // outline of the letters.
  function drawLabel(ctx, box, lines, strong) {
    ctx.fillStyle = colours.halo;
    ctx.fillRect(box[0], box[1], box[2] - box[0], box[3] - box[1]);
    ctx.fillStyle = colours.text;
    ctx.font = strong ? "bold 11px system-ui, sans-serif" : "11px system-ui, sans-serif";
    lines.forEach((text, i) => {
      if (text) ctx.fillText(text, box[0] + 2, box[1] + 10 + i * 12);
    });
  }

  function drawPlane(ctx, d, p, ratio, fill, outline) {
    const a = (finite(p.hdg) || 0) * Math.PI / 180;
    const c = Math.cos(a) * ratio, s = Math.sin(a) * ratio;
    ctx.setTransform(c, s, -s, c, d.x * ratio, d.y * ratio);
    ctx.fillStyle = fill;
    ctx.fill(PLANE);
    if (outline) {
      ctx.lineWidth = 1.2;
      ctx.strokeStyle = outline;
      ctx.stroke(PLANE);
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  }

  // A landing's badge above its aircraft, where the placer (if any) finds room.
  function drawBadge(ctx, d, p, now, placer) {
    if (!(p.badgeUntil > now && p.ldg)) return;
    const text = `${fpm(p.ldg.vs)} fpm`;
    ctx.font = "11px system-ui, sans-serif";
    const w = ctx.measureText(text).width + 8;
    const box = [d.x + 10, d.y - 24, d.x + 10 + w, d.y - 10];
    if (placer) {
      if (!placer.free(box)) return;
      placer.take(box);
    }
    ctx.fillStyle = "#f2a900";
    ctx.fillRect(box[0], box[1], w, 14);
    ctx.fillStyle = "#1b2733";
    ctx.fillText(text, box[0] + 4, box[1] + 11);
  }

  // A great circle from a to b ([lat, lon] in degrees) as `n` + 1 points, longitudes unwrapped.
  function greatCircle(a, b, n) {
    const rad = Math.PI / 180;
    const [f1, l1, f2, l2] = [a[0] * rad, a[1] * rad, b[0] * rad, b[1] * rad];
    const d = 2 * Math.asin(Math.sqrt(Math.sin((f2 - f1) / 2) ** 2 +
                                      Math.cos(f1) * Math.cos(f2) * Math.sin((l2 - l1) / 2) ** 2));
    if (!(d > 1e-9)) return [a, b];
    const out = [];
    let prev = null;
    for (let i = 0; i <= n; i++) {
      const t = i / n;
      const A = Math.sin((1 - t) * d) / Math.sin(d), B = Math.sin(t * d) / Math.sin(d);
      const x = A * Math.cos(f1) * Math.cos(l1) + B * Math.cos(f2) * Math.cos(l2);
      const y = A * Math.cos(f1) * Math.sin(l1) + B * Math.cos(f2) * Math.sin(l2);
      const z = A * Math.sin(f1) + B * Math.sin(f2);
      let lon = Math.atan2(y, x) / rad;
      if (prev !== null) lon += 360 * Math.round((prev - lon) / 360);
      prev = lon;
      out.push([Math.atan2(z, Math.sqrt(x * x + y * y)) / rad, lon]);
    }
    return out;
  }

  // The selected pilot's route (departure to destination, when both airports are known) and its
  // trail up to where it is now; what was drawn, for whoever inspects the page.
  let routeDrawn = null;  // {from, to, points}
  function drawRouteAndTrail(ctx, centerLon) {
    routeDrawn = null;
    const p = selected === null ? null : pilots.get(selected);
    if (!p) return;
    const from = airportByCode.get(p.from), to = airportByCode.get(p.to);
    const line = (points, colour, dash, width) => {
      if (points.length < 2) return;
      // One copy of the world: the one of the pilot, or of the route's first point.
      const ref = p.lon ?? points[0][1];
      const shift = 360 * Math.round((centerLon - ref) / 360);
      ctx.beginPath();
      points.forEach(([lat, lon], i) => {
        const pt = map.latLngToContainerPoint([lat, lon + shift]);
        if (i === 0) ctx.moveTo(pt.x, pt.y); else ctx.lineTo(pt.x, pt.y);
      });
      ctx.setLineDash(dash);
      ctx.lineWidth = width;
      ctx.strokeStyle = colour;
      ctx.stroke();
      ctx.setLineDash([]);
    };
    if (from && to) {
      const points = greatCircle([from[3], from[4]], [to[3], to[4]], 64);
      if (p.lon !== undefined) {
        // Unwrapped next to the pilot, so that the line and the aircraft share a copy.
        const mid = points[Math.floor(points.length / 2)][1];
        const shift = 360 * Math.round((p.lon - mid) / 360);
        for (const pt of points) pt[1] += shift;
      }
      line(points, colours.route, [6, 5], 2);
      routeDrawn = { from: from[0], to: to[0], points: points.length };
    }
    if (p.trail && p.lat !== undefined) {
      const points = p.trail.map(([lat, lon]) => [lat, lon]);
      points.push([p.lat, p.lon]);
      for (let i = 1; i < points.length; i++) points[i][1] += 360 * Math.round((points[i - 1][1] - points[i][1]) / 360);
      const last = points[points.length - 1][1];
      const back = 360 * Math.round((p.lon - last) / 360);
      for (const pt of points) pt[1] += back;
      line(points, colours.trail, [], 2.5);
    }
  }

  // Airports in view from AIRPORTS_ZOOM on, with their codes where there is room; the selected
  // pilot's two always.
  function drawAirports(ctx, size, centerLon, placer) {
    const zoom = map.getZoom();
    const p = selected === null ? null : pilots.get(selected);
    const chosen = p ? [airportByCode.get(p.from), airportByCode.get(p.to)].filter(Boolean) : [];
    const dot = (a, withCode) => {
      const pt = screenPoint(a[3], a[4], centerLon);
      if (!inView(pt, size, 10)) return;
      ctx.fillStyle = colours.airport;
      ctx.fillRect(pt.x - 2.5, pt.y - 2.5, 5, 5);
      if (!withCode) return;
      const box = placer.place(pt.x - 6, pt.y, ctx.measureText(a[0]).width + 2, 12);
      if (!box) return;
      ctx.fillStyle = colours.halo;
      ctx.fillRect(box[0], box[1], box[2] - box[0], box[3] - box[1]);
      ctx.fillStyle = colours.airport;
      ctx.fillText(a[0], box[0] + 1, box[1] + 10);
    };
    for (const a of chosen) dot(a, true);
    if (zoom < AIRPORTS_ZOOM) return;
    let placed = 0;
    for (const a of airports) {
      if (chosen.includes(a)) continue;
      dot(a, zoom >= AIRPORTS_ZOOM + 1 && placed++ < LABELS_MAX);
    }
  }

  // The own aircraft, while the plug-in on this computer tells where it is; its label always
  // right of it.
  const ownPilot = () => pilots.get(ownK);
  const ownShown = () => own !== null && ownK !== null && ownPilot()?.lat !== undefined;
  const ownLabel = (pt) => [pt.x + 12, pt.y - 12, pt.x + 78, pt.y + 12];

  const planes = new CanvasLayer("planes", (ctx, size, ratio) => {
    drawn.length = 0;
    const centerLon = map.getCenter().lng;
    const now = Date.now();
    const showOwn = ownShown();
    const special = [];
    const filtered = filtering();
    for (const p of pilots.values()) {
      if (p.lat === undefined) continue;
      if (p.k === ownK && showOwn) continue;  // the own layer's
      if (filtered && p.k !== selected && !matches(p)) continue;
      const pt = screenPoint(p.lat, p.lon, centerLon);
      if (!inView(pt, size, 20)) continue;
      const d = { k: p.k, x: pt.x, y: pt.y, stale: isStale(p, now) };
      drawn.push(d);
      if (p.k === selected || p.k === ownK) special.push(d);
    }
    const placer = new Placer();
    // The own aircraft's and the selected one's labels first, so that nothing takes their place.
    let ownAt = null;
    if (showOwn) {
      ownAt = screenPoint(ownPilot().lat, ownPilot().lon, centerLon);
      placer.take([ownAt.x - 10, ownAt.y - 10, ownAt.x + 10, ownAt.y + 10]);
      placer.take(ownLabel(ownAt));
    }
    const labelled = [];
    for (const d of special) {
      const p = pilots.get(d.k);
      // In bold: about a tenth wider than measured.
      const w = Math.ceil(labelWidth(ctx, p, labelLines(p, d.k === ownK, d.stale, now)) * 1.1);
      const box = placer.place(d.x, d.y, w, 24);
      if (box) labelled.push([d, box]);
    }
    drawRouteAndTrail(ctx, centerLon);
    drawAirports(ctx, size, centerLon, placer);
    // Then as many others as fit, bounded; the aircraft themselves under every label.
    let budget = LABELS_MAX;
    for (const d of drawn) {
      if (budget <= 0) break;
      if (d.k === selected || d.k === ownK) continue;
      const p = pilots.get(d.k);
      const lines = labelLines(p, false, d.stale, now);
      const box = placer.place(d.x, d.y, labelWidth(ctx, p, lines), lines[1] ? 24 : 12);
      budget--;
      if (box) labelled.push([d, box]);
    }
    for (const d of drawn) {
      if (d.k === selected || d.k === ownK) continue;
      drawPlane(ctx, d, pilots.get(d.k), ratio, d.stale ? colours.stale : colours.plane, null);
    }
    for (const d of special) {
      const p = pilots.get(d.k);
      drawPlane(ctx, d, p, ratio, d.k === ownK ? colours.mine : d.stale ? colours.stale : colours.chosen, colours.halo);
    }
    for (const [d, box] of labelled) {
      const p = pilots.get(d.k);
      const lines = labelLines(p, d.k === ownK, d.stale, now);
      drawLabel(ctx, box, lines, d.k === selected || d.k === ownK);
    }
    for (const d of special) drawBadge(ctx, d, pilots.get(d.k), now, placer);
    for (const d of drawn) if (d.k !== selected && d.k !== ownK) drawBadge(ctx, d, pilots.get(d.k), now, placer);
    if (ownAt) drawn.push({ k: ownK, x: ownAt.x, y: ownAt.y, stale: false });
  }).addTo(map);

  // The own aircraft on a canvas just its size, moved with it.
  const ownLayer = new CanvasLayer("own", (ctx, size, ratio, box) => {
    const p = ownPilot();
    const pt = screenPoint(p.lat, p.lon, map.getCenter().lng);
    const i = drawn.findIndex((e) => e.k === ownK);
    if (i >= 0) drawn[i] = { k: ownK, x: pt.x, y: pt.y, stale: false };
    const local = { x: pt.x - box.x, y: pt.y - box.y };
    drawPlane(ctx, local, p, ratio, colours.mine, colours.halo);
    drawLabel(ctx, ownLabel(local), labelLines(p, true), true);
    drawBadge(ctx, local, p, Date.now());
  }, () => {
    if (!ownShown()) return null;
    const pt = screenPoint(ownPilot().lat, ownPilot().lon, map.getCenter().lng);
    return { x: Math.round(pt.x) - 16, y: Math.round(pt.y) - 26, w: 100, h: 52 };
  }).addTo(map);

  // The aircraft nearest to a point of the map, within a few pixels; or null.
  function nearest(point) {
    let best = null;
    let bestD = 14 * 14;
    for (const d of drawn) {
      const dx = d.x - point.x, dy = d.y - point.y;
      if (dx * dx + dy * dy < bestD) {
        bestD = dx * dx + dy * dy;
        best = d.k;
      }
    }
    return best;
  }
  map.on("click", (e) => {
    const k = nearest(e.containerPoint);
    if (k !== null) select(k);
  });
  map.on("dragstart", () => setFollowing(false));
  // A label on hover, where there is a mouse.
  map.on("mousemove", (e) => {
    const k = nearest(e.containerPoint);
    const box = $("hover");
    const p = k === null ? null : pilots.get(k);
    if (!p) {
      box.hidden = true;
      return;
    }
    const lines = [p.cs || (p.k === ownK ? "you" : "—"), [p.type, route(p)].filter(Boolean).join("  "),
      `${altitudeText(p.alt)}${trendMark(p)}  ${p.gs ?? "—"} kt`];
    if (isStale(p, Date.now())) lines.push(`last heard ${ageText(ageMs(p, Date.now()))}`);
    box.textContent = lines.filter(Boolean).join("\n");
    box.hidden = false;
    box.style.left = `${e.originalEvent.clientX + 14}px`;
    box.style.top = `${e.originalEvent.clientY + 14}px`;
  });
  map.on("mouseout", () => { $("hover").hidden = true; });

  // ---- The feed
  const META_KEYS = ["cs", "type", "model", "reg", "from", "to", "img"];
  // A pilot as a whole map or an "add" gives it: every pair it leaves out is not there.
  function put(entry, now) {
    const p = pilots.get(entry.k) || { k: entry.k };
    for (const key of META_KEYS) p[key] = typeof entry[key] === "string" ? entry[key] : undefined;
    p.train = Boolean(entry.train);
    p.ldg = entry.ldg;
    p.quietAt = entry.age > 0 ? now - entry.age * 1000 : null;
    if (entry.p) position(p, entry.p, now);
    pilots.set(p.k, p);
    return p;
  }

  // A "meta" change: only the pairs that changed.
  function change(entry) {
    const p = pilots.get(entry.k);
    if (!p) return;
    for (const key of META_KEYS) if (typeof entry[key] === "string") p[key] = entry[key] || undefined;
    if ("train" in entry) p.train = Boolean(entry.train);
    if ("ldg" in entry) p.ldg = entry.ldg || undefined;
  }

  function position(p, pos, now) {
    // The own aircraft's position comes from the plug-in itself while it answers.
    if ((p.k === ownK && own) || !Array.isArray(pos)) return;
    const [hdg, alt, gs] = [pos[2], pos[3], pos[4]].map(finite);
    if (typeof alt === "number" && typeof p.alt === "number" && p.altAt) {
      const dt = (now - p.altAt) / 60000;
      if (dt > 0.005) p.vs = (alt - p.alt) / dt;
    }
    if (p.lat !== undefined && (!p.trailAt || now - p.trailAt >= TRAIL_EVERY_MS)) {
      p.trail = p.trail || [];
      p.trail.push([p.lat, p.lon]);
      if (p.trail.length > TRAIL_POINTS) p.trail.shift();
      p.trailAt = now;
    }
    place(p, pos[0], pos[1]);
    [p.hdg, p.alt, p.gs] = [hdg, alt, gs];
    p.altAt = now;
  }

  // Where an aircraft is drawn: only where both are numbers on the globe, else nowhere.
  function place(p, lat, lon) {
    const ok = finite(lat) !== undefined && Math.abs(lat) <= 90 && finite(lon) !== undefined;
    p.lat = ok ? lat : undefined;
    p.lon = ok ? lon : undefined;
  }

  function landed(l) {
    landings.push(l);
    if (landings.length > 20) landings.shift();
    const p = pilots.get(l.k);
    if (p) {
      p.ldg = { vs: l.vs, g: l.g, b: l.b };
      p.badgeUntil = Date.now() + BADGE_MS - Math.max(0, Math.min(BADGE_MS, Date.now() - l.t));
    }
  }

  function apply(u) {
    const now = Date.now();
    lastFeedAt = now;
    if (u.whole) {
      wholes += 1;
      const kept = new Map(pilots);
      pilots.clear();
      landings = [];
      for (const entry of u.pilots) {
        // A pilot seen before keeps its trail across a new connection to the feed.
        const before = kept.get(entry.k);
        if (before) pilots.set(entry.k, before);
        put(entry, now);
      }
      for (const l of u.landings) landed(l);
    } else {
      for (const entry of u.add || []) put(entry, now);
      for (const entry of u.meta || []) change(entry);
      for (const pos of u.pos || []) {
        const p = Array.isArray(pos) && pilots.get(pos[0]);
        if (!p) continue;
        position(p, pos.slice(1), now);
        p.quietAt = null;  // it moved: its States come
      }
      for (const [k, age] of u.age || []) {
        const p = pilots.get(k);
        if (p) p.quietAt = age > 0 ? now - age * 1000 : null;
      }
      for (const k of u.gone || []) pilots.delete(k);
      for (const l of u.landings || []) landed(l);
    }
    if (ownK !== null && own && !pilots.has(ownK)) pilots.set(ownK, { k: ownK, cs: "" });
    mergeOwn();
    setFeedDown(false);
    findWanted();
    render(true);
  }

  function connect() {
    const feed = new EventSource(FEED);
    // Each update's main-thread time, reading included, kept for whoever measures the page.
    feed.onmessage = (e) => {
      const start = performance.now();
      apply(JSON.parse(e.data));
      updateMs.push(performance.now() - start);
      if (updateMs.length > 600) updateMs.shift();
    };
    feed.onerror = () => {
      // The browser tries again by itself unless the relay refused; then so do we, later.
      if (feed.readyState === EventSource.CLOSED) setTimeout(connect, 10000);
      tick();
    };
  }

  // Twice a second, whether or not the feed speaks: ages go on, and a feed that fell silent shows.
  let staleSeen = 0;  // stale pilots at the last tick
  function tick() {
    const now = Date.now();
    setFeedDown(lastFeedAt === 0 ? false : now - lastFeedAt > FEED_DOWN_MS);
    let removed = false;
    let stale = 0;
    for (const [k, p] of pilots) {
      if (k === ownK && own) continue;
      const age = ageMs(p, now);
      if (age > GONE_MS) {
        pilots.delete(k);
        removed = true;
      } else if (isStale(p, now)) {
        stale++;
      }
    }
    // Between updates, only what turned stale or left; while the feed is down, the ages too.
    if (removed || feedDown || stale !== staleSeen) render();
    else renderCard();
    staleSeen = stale;
  }
  setInterval(tick, 500);

  function setFeedDown(down) {
    const status = $("status");
    if (lastFeedAt === 0) {
      status.textContent = "connecting…";
      return;
    }
    feedDown = down;
    if (document.body.classList.contains("feed-down") !== down) document.body.classList.toggle("feed-down", down);
    const text = down ? `Not live: the last update came at ${clock(lastFeedAt)}` : "live";
    const short = down ? `not live since ${clock(lastFeedAt)}` : "live";
    if (status.textContent !== short) status.textContent = short;
    const banner = $("feed-down");
    if (banner.hidden === down) banner.hidden = !down;
    if (down && banner.textContent !== text) banner.textContent = text;
  }

  // ---- Drawing the page
  function render(atOnce = false) {
    if (atOnce) drawNow(); else scheduleDraw();
    renderList();
    renderCard();
    renderLandings();
    for (const id of ["count", "count-short"]) {
      if ($(id).textContent !== String(pilots.size)) $(id).textContent = String(pilots.size);
    }
  }

  const sortValue = {
    cs: (p) => (p.cs || "").toLowerCase(),
    type: (p) => (p.type || "").toLowerCase(),
    alt: (p) => p.alt ?? -1e9,
    gs: (p) => p.gs ?? -1,
    route: (p) => route(p).toLowerCase(),
  };

  // Only the rows in view are in the document, so that a thousand pilots cost a screenful.
  function renderList() {
    // A list no one sees (the drawer closed) waits until it is opened.
    if (narrow() && !document.body.classList.contains("drawer-open")) return;
    const value = sortValue[sortKey];
    const keyed = [];
    for (const p of pilots.values()) if (!filtering() || matches(p)) keyed.push([value(p), p]);
    keyed.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1].k - b[1].k) * sortDir);
    sorted = keyed.map((e) => e[1]);
    const shownOf = filtering() ? `, ${sorted.length} shown` : "";
    if ($("shown-of").textContent !== shownOf) $("shown-of").textContent = shownOf;
    const list = $("list");
    const rows = $("list-rows");
    rows.style.height = `${sorted.length * ROW_PX}px`;
    const first = Math.max(0, Math.floor(list.scrollTop / ROW_PX) - 2);
    const last = Math.min(sorted.length, first + Math.ceil(list.clientHeight / ROW_PX) + 4);
    while (rows.children.length < last - first) {
      const row = document.createElement("div");
      row.className = "row";
      row.setAttribute("role", "row");
      for (let i = 0; i < 5; i++) row.appendChild(document.createElement("span"));
      row.addEventListener("click", () => select(Number(row.dataset.k), { move: true }));
      rows.appendChild(row);
    }
    while (rows.children.length > last - first) rows.lastChild.remove();
    const now = Date.now();
    for (let i = first; i < last; i++) {
      const p = sorted[i];
      const row = rows.children[i - first];
      if (row.dataset.k !== String(p.k)) row.dataset.k = String(p.k);
      const at = `translateY(${i * ROW_PX}px)`;
      if (row.style.transform !== at) row.style.transform = at;
      row.classList.toggle("selected", p.k === selected);
      row.classList.toggle("mine", p.k === ownK);
      row.classList.toggle("stale", !(p.k === ownK && own) && isStale(p, now));
      const cells = [p.cs || (p.k === ownK ? "you" : ""), p.type, altitudeText(p.alt), p.gs, route(p)];
      cells.forEach((text, j) => {
        const t = orDash(text);
        if (row.children[j].textContent !== t) row.children[j].textContent = t;
      });
    }
  }

  function renderCard() {
    const p = selected === null ? null : pilots.get(selected);
    if ($("card").hidden !== !p) $("card").hidden = !p;
    if (!p) return;
    const now = Date.now();
    const mineLive = p.k === ownK && own;
    const stale = !mineLive && isStale(p, now);
    $("card").classList.toggle("stale", stale);
    $("card-cs").textContent = p.cs || (p.k === ownK ? "You" : "—");
    $("card-age").textContent = mineLive ? "live from this computer" : stale ?
      `Stale: last heard ${ageText(ageMs(p, now))}` : "live";
    $("card-reg").textContent = orDash(p.reg);
    $("card-type").textContent = [p.type, p.model].filter(Boolean).join(" · ") || "—";
    const named = (code) => {
      const a = airportByCode.get(code);
      return a ? `${code} (${a[2]})` : code || "?";
    };
    $("card-route").textContent = (p.from || p.to ? `${named(p.from)} → ${named(p.to)}` : "—") +
      (p.train ? " (training)" : "");
    const vs = typeof p.vs === "number" && Math.abs(p.vs) > 300 ? ` ${trendMark(p)} ${fpm(Math.round(p.vs / 100) * 100)} fpm` : "";
    $("card-alt").textContent = typeof p.alt === "number" ? `${altitudeText(p.alt)}${vs}` : "—";
    $("card-gs").textContent = p.gs === undefined || p.gs === null ? "—" : `${p.gs} kt`;
    $("card-hdg").textContent = p.hdg === undefined ? "—" : `${String(p.hdg).padStart(3, "0")}°`;
    $("card-ldg").textContent = p.ldg ? landingText(p.ldg) : "—";
    const img = $("card-img");
    const src = typeof p.img === "string" && /^[0-9a-f]{32}$/.test(p.img) ? `/api/livery?h=${p.img}` : "";
    if (img.getAttribute("src") !== src) {
      img.hidden = true;  // until it is drawn
      if (src) img.setAttribute("src", src); else img.removeAttribute("src");
    }
    if (following && p.lat !== undefined) map.panTo(nearCopy(p), { animate: false });
  }

  // The pilot's position on the copy of the world the view shows.
  const nearCopy = (p) => [p.lat, p.lon + 360 * Math.round((map.getCenter().lng - p.lon) / 360)];

  function renderLandings() {
    const body = $("landings").tBodies[0];
    const shown = landings.slice().reverse();
    while (body.rows.length < shown.length) {
      const row = body.insertRow();
      for (let i = 0; i < 4; i++) row.insertCell();
    }
    while (body.rows.length > shown.length) body.deleteRow(-1);
    shown.forEach((l, i) => {
      const cells = body.rows[i].cells;
      [l.cs || "—", l.apt || "—", fpm(l.vs), twoDecimals(l.g)].forEach((text, j) => {
        if (cells[j].textContent !== text) cells[j].textContent = text;
      });
    });
  }

  // Opens a pilot's card; with `move`, the map goes to the pilot when it is not in view (or
  // always, with `center`). The address names the pilot, so that a link opens the same card.
  function select(k, { move = false, zoom = null } = {}) {
    selected = k;
    setFollowing(false);
    const p = pilots.get(k);
    if (p && move && p.lat !== undefined) {
      const at = nearCopy(p);
      if (zoom !== null) map.setView(at, Math.max(map.getZoom(), zoom), { animate: false });
      else if (!map.getBounds().pad(-0.1).contains(at)) map.panTo(at, { animate: false });
    }
    const hash = p ? `#${encodeURIComponent(p.cs || `k${k}`)}` : "";
    if (location.hash !== hash) history.replaceState(null, "", `${location.pathname}${location.search}${hash}`);
    wanted = "";
    if (narrow() && move) setDrawer(false);
    render();
  }

  function unselect() {
    selected = null;
    setFollowing(false);
    if (location.hash) history.replaceState(null, "", `${location.pathname}${location.search}`);
    render();
  }

  // The pilot the address names: by callsign (any case), or "k" and its number.
  function findWanted() {
    if (!wanted) return;
    const name = wanted.toLowerCase();
    for (const p of pilots.values()) {
      if ((p.cs && p.cs.toLowerCase() === name) || `k${p.k}` === name) {
        if (p.lat === undefined) return;
        select(p.k, { move: true, zoom: 7 });
        return;
      }
    }
  }
  addEventListener("hashchange", () => {
    wanted = decodeURIComponent(location.hash.slice(1));
    findWanted();
  });

  function setFollowing(on) {
    following = on;
    $("card-follow").checked = on;
  }

  // ---- The list as a drawer on narrow screens; the keyboard everywhere.
  const narrow = () => matchMedia("(max-width: 799px)").matches;
  function setDrawer(open) {
    document.body.classList.toggle("drawer-open", open);
    $("drawer-toggle").setAttribute("aria-expanded", String(open));
    if (open) {
      $("search").focus({ preventScroll: true });
      renderList();
    } else if (narrow() && document.activeElement && $("side").contains(document.activeElement)) {
      $("drawer-toggle").focus({ preventScroll: true });
    }
  }
  $("drawer-toggle").addEventListener("click", () => setDrawer(!document.body.classList.contains("drawer-open")));
  $("drawer-close").addEventListener("click", () => setDrawer(false));
  addEventListener("keydown", (e) => {
    const typing = e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement;
    if (e.key === "Escape") {
      if (document.body.classList.contains("drawer-open")) setDrawer(false);
      else if (selected !== null) unselect();
    } else if (e.key === "/" && !typing) {
      e.preventDefault();
      if (narrow()) setDrawer(true);
      $("search").focus({ preventScroll: true });
    }
  });
  // Up and down in the list choose the pilot before or after the selected one.
  $("list").addEventListener("keydown", (e) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    if (!sorted.length) return;
    const at = sorted.findIndex((p) => p.k === selected);
    const next = Math.max(0, Math.min(sorted.length - 1, at < 0 ? 0 : at + (e.key === "ArrowDown" ? 1 : -1)));
    const list = $("list");
    if (next * ROW_PX < list.scrollTop) list.scrollTop = next * ROW_PX;
    if ((next + 1) * ROW_PX > list.scrollTop + list.clientHeight) list.scrollTop = (next + 1) * ROW_PX - list.clientHeight;
    select(sorted[next].k, { move: true });
  });

  $("search").addEventListener("input", (e) => {
    query = e.target.value.trim().toLowerCase();
    $("list").scrollTop = 0;
    render();
  });
  // Enter: the first pilot found, on the map; or, when none, the airport of that code.
  $("find").addEventListener("submit", (e) => {
    e.preventDefault();
    if (sorted.length) {
      select(sorted[0].k, { move: true, zoom: 7 });
      return;
    }
    const a = airportByCode.get(query.toUpperCase());
    if (a) map.setView([a[3], a[4]], Math.max(map.getZoom(), 9), { animate: false });
  });
  $("filter-phase").addEventListener("change", (e) => { phase = e.target.value; render(); });
  $("filter-alt").addEventListener("change", (e) => { band = e.target.value; render(); });

  // A picture the relay does not have (any more) leaves no broken image.
  $("card-img").addEventListener("load", (e) => { e.target.hidden = false; });
  $("card-img").addEventListener("error", (e) => { e.target.hidden = true; });
  $("card-close").addEventListener("click", unselect);
  $("card-follow").addEventListener("change", (e) => { setFollowing(e.target.checked); renderCard(); });
  $("list").addEventListener("scroll", () => renderList(), { passive: true });
  for (const button of document.querySelectorAll(".list-head button")) {
    button.addEventListener("click", () => {
      const key = button.dataset.sort;
      sortDir = key === sortKey ? -sortDir : 1;
      sortKey = key;
      for (const b of document.querySelectorAll(".list-head button")) {
        b.classList.toggle("sorted", b === button);
        b.classList.toggle("down", b === button && sortDir < 0);
      }
      renderList();
    });
  }

  // The colours switch: as the system, dark, light, in turn.
  const THEME_NAMES = { auto: "as the system", dark: "dark", light: "light" };
  function applyTheme() {
    document.documentElement.dataset.theme = themeName();
    colours = palettes[themeName()];
    const label = `Colours: ${THEME_NAMES[themeChoice]}`;
    $("theme").setAttribute("aria-label", label);
    $("theme").title = label;
    for (const layer of [...landLayers.coarse, ...landLayers.fine]) layer.setStyle(landStyle());
    for (const layer of borderLayers) layer.setStyle(borderStyle());
    scheduleDraw();
  }
  $("theme").addEventListener("click", () => {
    themeChoice = { auto: "dark", dark: "light", light: "auto" }[themeChoice] || "auto";
    localStorage.setItem("corvane-map-theme", themeChoice);
    applyTheme();
  });
  dark.addEventListener("change", applyTheme);
  applyTheme();

  // ---- The own aircraft, from the plug-in's local map server on this computer.
  function mergeOwn() {
    if (!own || ownK === null) return;
    const p = pilots.get(ownK);
    if (!p) return;
    place(p, own.lat, own.lon);
    const round = (v, scale) => (finite(v) === undefined ? undefined : Math.round(v * scale));
    p.hdg = round(own.hdg, 1);
    p.alt = round(own.alt, 3.280839895);
    p.gs = round(own.gs, 3600 / 1852);
    p.quietAt = null;
  }

  function ownGone() {
    own = null;
    if (ownK !== null && pilots.get(ownK)?.cs === "") pilots.delete(ownK);
    render();
  }

  function ownSeen(live) {
    const id = typeof live?.relay?.id === "string" ? live.relay.id : "";
    if (!live?.live || !/^xpc[0-9a-f]{8}$/.test(id)) {
      const was = own !== null;
      own = null;
      $("own-line").textContent = live?.replay ? "In replay." : "The simulator is not flying yet.";
      if (was) render();
      return;
    }
    const first = own === null;
    own = live;
    const k = parseInt(id.slice(3), 16);
    if (ownK !== null && ownK !== k && pilots.get(ownK)?.cs === "") pilots.delete(ownK);
    const changed = ownK !== k;
    ownK = k;
    if (!pilots.has(ownK)) pilots.set(ownK, { k: ownK, cs: "" });
    $("own").hidden = false;
    $("own-share").checked = live.relay.share;
    const line = live.relay.on ? "Shown on everyone's map." :
      live.relay.share ? "To be shown on everyone's map once connected to the relay." : "Seen only here.";
    if ($("own-line").textContent !== line) $("own-line").textContent = line;
    mergeOwn();
    // Only the own aircraft moved: the rest of the map stays as it is drawn.
    if (first || changed) scheduleDraw();
    else ownLayer.draw();
    if (selected === ownK) renderCard();
  }

  function lookForPlugin() {
    fetch(`${LOCAL}/state`, { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((live) => {
        ownSeen(live);
        const stream = new EventSource(`${LOCAL}/stream`);
        stream.onmessage = (e) => ownSeen(JSON.parse(e.data));
        // A plug-in that stops answering (the simulator quit) shows no aircraft of its own any
        // more: what the relay lists stays, the rest goes.
        stream.onerror = () => {
          ownGone();
          if (stream.readyState === EventSource.CLOSED) setTimeout(lookForPlugin, LOCAL_RETRY_MS);
        };
      })
      .catch(() => setTimeout(lookForPlugin, LOCAL_RETRY_MS));
  }

  // The share switch and the key go to the plug-in as its /config asks; it takes them only from
  // pages it fully trusts (the Orbalan site, localhost).
  function handOver(query, done) {
    fetch(`${LOCAL}/config?${query}`, { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((live) => { ownSeen(live); done(true); })
      .catch(() => done(false));
  }
  const refused = "The plug-in takes settings only from pages on localhost or the Orbalan site: use its menu.";
  $("own-share").addEventListener("change", (e) => {
    const share = e.target.checked;
    handOver(`share=${share ? 1 : 0}`, (ok) => {
      $("own-note").textContent = ok ? (share ? "You will be shown to everyone." : "You are hidden.") : refused;
      if (!ok) e.target.checked = !share;
    });
  });
  $("own-key").addEventListener("submit", (e) => {
    e.preventDefault();
    const key = $("own-key-text").value.trim();
    if (!key) return;
    handOver(`key=${encodeURIComponent(key)}`, (ok) => {
      $("own-note").textContent = ok ? "Key handed to the plug-in." : refused;
      if (ok) $("own-key-text").value = "";
    });
  });
  $("origin").textContent = location.origin;

  // What the page shows, for whoever inspects it (the browser tests among them).
  window.corvaneMap = {
    planes: () => drawn.map((d) => {
      const p = pilots.get(d.k);
      return { k: p.k, cs: p.cs, lat: p.lat, lon: p.lon, hdg: p.hdg, mine: p.k === ownK, badge: p.badgeUntil > Date.now(),
               stale: d.stale, x: d.x, y: d.y };
    }),
    route: () => routeDrawn,
    selected: () => selected,
    feedDown: () => feedDown,
    airports: () => airports.length,
    select,
    map,
    updateMs: () => updateMs.slice(),
    wholes: () => wholes,
  };

  connect();
  lookForPlugin();
})();
