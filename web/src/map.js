// The group's live map: every pilot who shares, from the relay's live feed (/api/map/live, one
// server-sent event about once a second), drawn on Natural Earth's outlines; the pilot's own
// aircraft live from the plug-in on this computer, when it trusts this page.
"use strict";

(() => {
  const FEED = "/api/map/live";
  const BADGE_MS = 60000;        // a landing's badge stays on its aircraft this long
  const ROW_PX = 26;             // height of one row of the pilot list
  const LABELS_UP_TO = 250;      // callsigns are written beside at most this many aircraft in view
  const LOCAL_RETRY_MS = 15000;  // how often the plug-in on this computer is looked for
  const params = new URLSearchParams(location.search);
  const LOCAL = `http://127.0.0.1:${Number(params.get("map_port")) || 49080}`;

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
  let sorted = [];
  const updateMs = [];        // main-thread time of the last updates, ms
  let wholes = 0;            // whole maps received: one a connection to the feed

  // ---- The map and its base layer: nothing but land and borders, no tiles.
  const map = L.map("map", {
    worldCopyJump: true, preferCanvas: true, minZoom: 2, maxZoom: 13, attributionControl: false,
    zoomSnap: 0.5, center: [47, 8], zoom: 5,
  });
  L.control.attribution({ prefix: '<a href="/licenses.txt">Leaflet · Natural Earth</a>' }).addTo(map);
  const outlines = L.canvas({ padding: 0.5 });
  fetch(document.body.dataset.world)
    .then((r) => r.json())
    .then((world) => {
      L.geoJSON(topojson.feature(world, world.objects.land), {
        renderer: outlines, interactive: false,
        style: { stroke: false, fillColor: "#e9e4d6", fillOpacity: 1 },
      }).addTo(map);
      L.geoJSON(topojson.mesh(world, world.objects.countries, (a, b) => a !== b), {
        renderer: outlines, interactive: false, style: { color: "#b9ae94", weight: 0.8, opacity: 1 },
      }).addTo(map);
    });

  // ---- The aircraft: one canvas above the outlines, drawn again at each update.
  const PLANE = new Path2D("M0 -10 L1.6 -6 L1.6 -2 L10 2.5 L10 4.5 L1.6 2.4 L1.2 6.5 L4.2 8.6 L4.2 10 L0 9 " +
                           "L-4.2 10 L-4.2 8.6 L-1.2 6.5 L-1.6 2.4 L-10 4.5 L-10 2.5 L-1.6 -2 L-1.6 -6 Z");
  const drawn = [];  // what the last draw put on the canvas: {k, x, y}

  // A pane of their own above the outlines' (which come later, once their file is read).
  map.createPane("planes").style.zIndex = 650;
  const Planes = L.Layer.extend({
    onAdd(m) {
      this.canvas = L.DomUtil.create("canvas", "planes");
      m.getPane("planes").appendChild(this.canvas);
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
      const ratio = window.devicePixelRatio || 1;
      if (canvas.width !== size.x * ratio || canvas.height !== size.y * ratio) {
        canvas.width = size.x * ratio;
        canvas.height = size.y * ratio;
        canvas.style.width = `${size.x}px`;
        canvas.style.height = `${size.y}px`;
      }
      L.DomUtil.setPosition(canvas, map.containerPointToLayerPoint([0, 0]));
      canvas.style.visibility = "visible";
      const ctx = canvas.getContext("2d");
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      drawn.length = 0;
      const centerLon = map.getCenter().lng;
      const now = Date.now();
      for (const p of pilots.values()) {
        if (p.lat === undefined || p.lon === undefined) continue;
        // The copy of the world nearest the view's centre.
        const lon = p.lon + 360 * Math.round((centerLon - p.lon) / 360);
        const pt = map.latLngToContainerPoint([p.lat, lon]);
        if (pt.x < -20 || pt.y < -20 || pt.x > size.x + 20 || pt.y > size.y + 20) continue;
        drawn.push({ k: p.k, x: pt.x, y: pt.y });
      }
      const labels = drawn.length <= LABELS_UP_TO;
      ctx.font = "11px sans-serif";
      ctx.lineJoin = "round";
      for (const d of drawn) {
        const p = pilots.get(d.k);
        const mine = p.k === ownK;
        const chosen = p.k === selected;
        const a = (finite(p.hdg) || 0) * Math.PI / 180;
        const c = Math.cos(a) * ratio, s = Math.sin(a) * ratio;
        ctx.setTransform(c, s, -s, c, d.x * ratio, d.y * ratio);
        ctx.fillStyle = mine ? "#0b63c9" : chosen ? "#d2430f" : "#20303f";
        ctx.fill(PLANE);
        if (chosen || mine) {
          ctx.lineWidth = 1.2;
          ctx.strokeStyle = "#fff";
          ctx.stroke(PLANE);
        }
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        if (labels || chosen || mine) {
          const text = p.cs || (mine ? "you" : "");
          ctx.lineWidth = 3;
          ctx.strokeStyle = "rgba(255,255,255,0.85)";
          ctx.strokeText(text, d.x + 12, d.y + 4);
          ctx.fillStyle = "#1b2733";
          ctx.fillText(text, d.x + 12, d.y + 4);
        }
        if (p.badgeUntil > now && p.ldg) {
          const text = `${fpm(p.ldg.vs)} fpm`;
          const w = ctx.measureText(text).width + 8;
          ctx.fillStyle = "#f2a900";
          ctx.fillRect(d.x + 10, d.y - 20, w, 14);
          ctx.fillStyle = "#1b2733";
          ctx.fillText(text, d.x + 14, d.y - 9);
        }
      }
    },
  });
  const planes = new Planes().addTo(map);

  // A click on the map opens the card of the aircraft nearest to it, within a few pixels.
  map.on("click", (e) => {
    let best = null;
    let bestD = 14 * 14;
    for (const d of drawn) {
      const dx = d.x - e.containerPoint.x, dy = d.y - e.containerPoint.y;
      if (dx * dx + dy * dy < bestD) {
        bestD = dx * dx + dy * dy;
        best = d.k;
      }
    }
    if (best !== null) select(best);
  });
  map.on("dragstart", () => setFollowing(false));

  // ---- Texts
  const fpm = (vs) => (vs > 0 ? `+${vs}` : `${vs}`);
  const orDash = (v) => (v === undefined || v === null || v === "" ? "—" : String(v));
  const route = (p) => (p.from || p.to ? `${p.from || "?"} → ${p.to || "?"}` : "");
  const twoDecimals = (v) => (finite(v) === undefined ? "—" : v.toFixed(2));
  const landingText = (l) => `${fpm(l.vs)} fpm, ${twoDecimals(l.g)} G, ` +
    (l.b === 0 ? "no bounce" : l.b === 1 ? "1 bounce" : `${l.b} bounces`);

  // ---- The feed
  function put(entry) {
    const p = pilots.get(entry.k) || { k: entry.k };
    for (const key of ["cs", "type", "model", "reg", "from", "to", "img"]) p[key] = entry[key];
    p.train = Boolean(entry.train);
    p.ldg = entry.ldg;
    if (entry.p) position(p, entry.p);
    pilots.set(p.k, p);
    return p;
  }

  function position(p, pos) {
    // The own aircraft's position comes from the plug-in itself while it answers.
    if (p.k === ownK && own) return;
    if (!Array.isArray(pos)) return;
    place(p, pos[0], pos[1]);
    [p.hdg, p.alt, p.gs] = [pos[2], pos[3], pos[4]].map(finite);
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
    if (u.whole) {
      wholes += 1;
      pilots.clear();
      landings = [];
      for (const entry of u.pilots) put(entry);
      for (const l of u.landings) landed(l);
    } else {
      for (const entry of u.add || []) put(entry);
      for (const entry of u.meta || []) put(entry);
      for (const pos of u.pos || []) {
        const p = Array.isArray(pos) && pilots.get(pos[0]);
        if (p) position(p, pos.slice(1));
      }
      for (const k of u.gone || []) pilots.delete(k);
      for (const l of u.landings || []) landed(l);
    }
    if (ownK !== null && own && !pilots.has(ownK)) pilots.set(ownK, { k: ownK, cs: "" });
    mergeOwn();
    render();
  }

  function connect() {
    const feed = new EventSource(FEED);
    feed.onopen = () => { $("status").textContent = "live"; };
    // Each update's main-thread time, reading included, kept for whoever measures the page.
    feed.onmessage = (e) => {
      const start = performance.now();
      apply(JSON.parse(e.data));
      updateMs.push(performance.now() - start);
      if (updateMs.length > 600) updateMs.shift();
    };
    feed.onerror = () => {
      $("status").textContent = "reconnecting…";
      // The browser tries again by itself unless the relay refused; then so do we, later.
      if (feed.readyState === EventSource.CLOSED) setTimeout(connect, 10000);
    };
  }

  // ---- Drawing the page
  function render() {
    planes.draw();
    renderList();
    renderCard();
    renderLandings();
    $("count").textContent = String(pilots.size);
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
    const value = sortValue[sortKey];
    sorted = Array.from(pilots.values()).sort((a, b) => {
      const va = value(a), vb = value(b);
      return (va < vb ? -1 : va > vb ? 1 : a.k - b.k) * sortDir;
    });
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
      row.addEventListener("click", () => select(Number(row.dataset.k)));
      rows.appendChild(row);
    }
    while (rows.children.length > last - first) rows.lastChild.remove();
    for (let i = first; i < last; i++) {
      const p = sorted[i];
      const row = rows.children[i - first];
      row.dataset.k = String(p.k);
      row.style.transform = `translateY(${i * ROW_PX}px)`;
      row.classList.toggle("selected", p.k === selected);
      row.classList.toggle("mine", p.k === ownK);
      const cells = [p.cs || (p.k === ownK ? "you" : ""), p.type, p.alt, p.gs, route(p)];
      cells.forEach((text, j) => {
        const t = orDash(text);
        if (row.children[j].textContent !== t) row.children[j].textContent = t;
      });
    }
  }

  function renderCard() {
    const p = selected === null ? null : pilots.get(selected);
    $("card").hidden = !p;
    if (!p) return;
    $("card-cs").textContent = p.cs || (p.k === ownK ? "You" : "—");
    $("card-reg").textContent = orDash(p.reg);
    $("card-type").textContent = [p.type, p.model].filter(Boolean).join(" · ") || "—";
    $("card-route").textContent = orDash(route(p)) + (p.train ? " (training)" : "");
    $("card-alt").textContent = p.alt === undefined ? "—" : `${p.alt} ft`;
    $("card-gs").textContent = p.gs === undefined || p.gs === null ? "—" : `${p.gs} kt`;
    $("card-hdg").textContent = p.hdg === undefined ? "—" : `${String(p.hdg).padStart(3, "0")}°`;
    $("card-ldg").textContent = p.ldg ? landingText(p.ldg) : "—";
    const img = $("card-img");
    const src = p.img ? `/api/livery?h=${p.img}` : "";
    if (img.getAttribute("src") !== src) {
      img.hidden = true;  // until it is drawn
      if (src) img.setAttribute("src", src); else img.removeAttribute("src");
    }
    if (following && p.lat !== undefined) map.panTo([p.lat, p.lon], { animate: false });
  }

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
      cells[0].textContent = l.cs || "—";
      cells[1].textContent = l.apt || "—";
      cells[2].textContent = fpm(l.vs);
      cells[3].textContent = twoDecimals(l.g);
    });
  }

  function select(k) {
    selected = k;
    setFollowing(false);
    render();
  }

  function setFollowing(on) {
    following = on;
    $("card-follow").checked = on;
  }

  // A picture the relay does not have (any more) leaves no broken image.
  $("card-img").addEventListener("load", (e) => { e.target.hidden = false; });
  $("card-img").addEventListener("error", (e) => { e.target.hidden = true; });
  $("card-close").addEventListener("click", () => { selected = null; setFollowing(false); render(); });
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
  }

  function ownGone() {
    own = null;
    if (ownK !== null && pilots.get(ownK)?.cs === "") pilots.delete(ownK);
    render();
  }

  function ownSeen(live) {
    const id = typeof live?.relay?.id === "string" ? live.relay.id : "";
    if (!live?.live || !/^xpc[0-9a-f]{8}$/.test(id)) {
      own = null;
      $("own-line").textContent = live?.replay ? "In replay." : "The simulator is not flying yet.";
      return;
    }
    own = live;
    const k = parseInt(id.slice(3), 16);
    if (ownK !== null && ownK !== k && pilots.get(ownK)?.cs === "") pilots.delete(ownK);
    ownK = k;
    if (!pilots.has(ownK)) pilots.set(ownK, { k: ownK, cs: "" });
    $("own").hidden = false;
    $("own-share").checked = live.relay.share;
    $("own-line").textContent = live.relay.on ? "Shown on everyone's map." :
      live.relay.share ? "To be shown on everyone's map once connected to the relay." : "Seen only here.";
    mergeOwn();
    planes.draw();
    renderCard();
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
      return { k: p.k, cs: p.cs, lat: p.lat, lon: p.lon, hdg: p.hdg, mine: p.k === ownK, badge: p.badgeUntil > Date.now() };
    }),
    select,
    map,
    updateMs: () => updateMs.slice(),
    wholes: () => wholes,
  };

  connect();
  lookForPlugin();
})();
