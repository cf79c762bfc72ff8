/* ---------- stream page ---------- */

// A stream's own page, opened by the address fragment #stream=<agent id>/<source id> (each part
// encoded) from any stream or incident row: its state over the window as bands, how long it has
// been in its state, its measurements, its days and its incidents, from GET /api/stream.
const STREAM_CHANGES = 5000;

function streamHref(probeId, source) {
  return `#stream=${encodeURIComponent(probeId)}/${encodeURIComponent(source)}`;
}
function parseStreamHash(hash) {
  const match = /^#stream=([^/]+)\/(.+)$/.exec(hash);
  if (!match) return null;
  try {
    return { probe: decodeURIComponent(match[1]), source: decodeURIComponent(match[2]) };
  } catch {
    return null;
  }
}
const sameStream = (a, b) => !!a && !!b && a.probe === b.probe && a.source === b.source;

function loadStream(fresh = false) {
  const open = state.stream;
  if (!open) return Promise.resolve(false);
  const since = state.windowKey;
  const url = `/api/stream?probe=${encodeURIComponent(open.probe)}&source=${encodeURIComponent(open.source)}` +
              `&since=${since}&limit=${STREAM_CHANGES}`;
  return fetchKind("stream", url, (body) => {
    if (!sameStream(state.stream, open)) return;
    state.streamData = { ...body, since, loadedAt: Date.now() };
    state.streamMissing = false;
    renderStream();
  }, fresh, (status) => {
    if (status !== 404 || !sameStream(state.stream, open)) return;
    state.streamData = null;
    state.streamMissing = true;
    renderStream();
  });
}

const WINDOW_MS = { "24h": 86400000, "168h": 7 * 86400000, "720h": 30 * 86400000 };

// The state each change leads to: a stop or removal ends what is known until the next event.
function bandState(change) {
  if (change.kind === "stop" || change.kind === "remove") return "OFF";
  return STATE_CLASS[change.state] && change.state !== "STALE" ? change.state : "CONNECTING";
}

// Bands over [from, to) from the changes (oldest first); the time before the first change is
// unknown. Neighbours in the same state are one band.
function streamBands(changes, from, to) {
  const bands = [];
  let at = from, current = "NONE";
  const push = (until) => {
    if (until <= at) return;
    const last = bands[bands.length - 1];
    if (last && last.state === current) last.to = until;
    else bands.push({ state: current, from: at, to: until });
    at = until;
  };
  for (const change of changes) {
    const when = Math.min(Math.max(new Date(change.at).getTime(), from), to);
    push(when);
    current = bandState(change);
  }
  push(to);
  return bands;
}

function bandTitle(label, from, to) {
  return `${label}: ${fmtWhen(new Date(from).toISOString())} → ${fmtWhen(new Date(to).toISOString())} (${fmtDur((to - from) / 1000)})`;
}

function timeline(data, from, to) {
  const span = to - from;
  const pos = (a, b) => `left:${((a - from) / span * 100).toFixed(3)}%;width:${((b - a) / span * 100).toFixed(3)}%`;
  const label = (key) => key === "OFF" ? t("unmonitored") : key === "NONE" ? t("nodata") : stateLabel(key);
  const bands = streamBands(data.changes || [], from, to).map((band) =>
    `<i class="${band.state === "OFF" || band.state === "NONE" ? "gap" : "fill " + STATE_CLASS[band.state]}" ` +
    `data-state="${band.state}" style="${pos(band.from, band.to)}" title="${esc(bandTitle(label(band.state), band.from, band.to))}"></i>`);
  const maint = (data.maintenance || []).map((win) => {
    const a = Math.max(new Date(win.starts_at).getTime(), from), b = Math.min(new Date(win.ends_at).getTime(), to);
    return b > a ? `<i class="maint" style="${pos(a, b)}" title="${esc(bandTitle(t("maintTag"), a, b))}"></i>` : "";
  });
  return `<div class="tl-bands">${bands.join("")}</div><div class="tl-maint">${maint.join("")}</div>`;
}

function renderStream() {
  const open = state.stream;
  const data = state.streamData;
  const shown = data && sameStream(open, { probe: data.stream.probe_id, source: data.stream.source }) ? data : null;
  const backBtn = `<button type="button" class="btn" data-back><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M15 18 9 12l6-6"/></svg>${esc(t("back"))}</button>`;
  if (!shown) {
    setHTML("streamHead", `${backBtn}<span class="dim">${state.streamMissing ? esc(t("streamGone")) : ""}</span>`);
    for (const id of ["streamFigs", "timeline", "timelineAxis", "streamDays", "streamIncidents"]) setHTML(id, "");
    return;
  }
  const stream = shown.stream;
  stream._state = streamState(stream);
  const since = shown.state_since ? `<span class="dim">${esc(t("inStateFor", { d: fmtDur((Date.now() - new Date(shown.state_since).getTime()) / 1000) }))}</span>` : "";
  setHTML("streamHead", `${backBtn}<div class="grow-name"><h1>${esc(stream.name || stream.source)}</h1>` +
    `${clip(stream.source + (stream.uri && stream.uri !== stream.source ? " · " + stream.uri : ""), "mono dim")}` +
    `<div class="dim"><a class="link" href="#agent=${encodeURIComponent(stream.probe_id)}">${esc(stream.probe)}</a>` +
    `${state.admin ? " · " + esc(stream.tenant) : ""}</div></div>` +
    `<div class="badges">${badge(stream._state)}${stream.maintenance ? mark(t("maintTag")) : ""}${since}</div>`);
  const availCls = !stream.has_uptime ? "" : stream.uptime_ratio >= 0.995 ? "ok" : stream.uptime_ratio >= 0.99 ? "warn" : "bad";
  const openAll = stream.open_incidents + stream.open_quality;
  setHTML("streamFigs", [
    figure(t("figAvail"), stream.has_uptime ? pct(stream.uptime_ratio) : "—", availCls,
           esc(t("coverageOf", { p: pct(stream.coverage) }))),
    figure(t("degraded"), stream.has_uptime ? pct(stream.degraded_ratio) : "—", "", esc(t("last" + shown.since))),
    figure(t("figOpen"), String(openAll), stream.open_incidents ? "bad" : stream.open_quality ? "warn" : "",
           esc(t("figOpenSub", { o: stream.open_incidents, q: stream.open_quality }))),
    figure(t("bitrate"), `${Number(stream.mbps || 0).toFixed(2)}<small> Mb/s</small>`, "",
           esc(t("reported", { t: fmtAge(stream.updated_at) }))),
  ].join(""));
  const to = shown.loadedAt, from = to - WINDOW_MS[shown.since];
  setHTML("timeline", timeline(shown, from, to));
  const ticks = [0, 0.25, 0.5, 0.75, 1].map((share) => `<span>${esc(fmtWhen(new Date(from + share * (to - from)).toISOString()))}</span>`);
  setHTML("timelineAxis", ticks.join("") + `<span class="zone">${esc(zoneLabel())}</span>`);
  const present = new Set(streamBands(shown.changes || [], from, to).map((band) => band.state));
  setHTML("timelineLegend", [...HEALTHY_FIRST.filter((key) => present.has(key)).map((key) =>
    `<span class="${STATE_CLASS[key]}"><i class="fill"></i>${esc(stateLabel(key))}</span>`),
    present.has("OFF") || present.has("NONE") ? `<span><i class="gap"></i>${esc(t("unmonitored"))}</span>` : "",
    (shown.maintenance || []).length ? `<span><i class="maint"></i>${esc(t("maintTag"))}</span>` : ""].join(""));
  $("timelineHint").textContent = shown.total_changes > (shown.changes || []).length
    ? t("changesNote", { n: shown.changes.length, total: shown.total_changes }) : "";
  setHTML("streamDays", strip(shown.days, true) +
    `<div class="striplabels"><span>${esc(t("agoD", { n: shown.days.length }))}</span><span>${esc(t("now"))}</span></div>`);
  $("streamIncHint").textContent = t("incHint", { n: shown.total_incidents });
  setHTML("streamIncidents", incidentTable(shown.incidents || [], shown.total_incidents, INC_CAP, false));
}
