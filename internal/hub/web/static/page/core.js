// Stream states: the stale state is the server's "no report in time" mark, above any health.
const STATE_CLASS = { RECEIVING: "s-rec", CONNECTING: "s-con", "NO DATA": "s-nod", DEGRADED: "s-deg",
                      STALLED: "s-stl", DOWN: "s-dow", STALE: "s-old" };
const WORST_FIRST = ["DOWN", "STALLED", "STALE", "DEGRADED", "NO DATA", "CONNECTING"];
const IN_GROUP_ORDER = ["STALE", "DOWN", "STALLED", "DEGRADED", "NO DATA", "CONNECTING", "RECEIVING"];
const HEALTHY_FIRST = ["RECEIVING", "CONNECTING", "NO DATA", "DEGRADED", "STALE", "STALLED", "DOWN"];
const RANK = Object.fromEntries(IN_GROUP_ORDER.map((state, idx) => [state, idx]));
const WINDOW_KEYS = ["24h", "168h", "720h"];
const POLL_MS = 15000, TREND_MS = 300000, AGE_MS = 10000;
const FLEET_SLICE_ROWS = 300, FLEET_PHONE_CAP = 25, INC_CAP = 100, INC_PHONE_CAP = 25;

const $ = (id) => document.getElementById(id);
const collator = new Intl.Collator();
// Replaces a section's markup only when it changed: an unchanged poll costs no parsing or layout.
function setHTML(id, html) {
  const node = $(id);
  if (node._html !== html) {
    node.innerHTML = html;
    node._html = html;
  }
}
const phoneQuery = matchMedia("(max-width: 760px)");
const isPhone = () => phoneQuery.matches;

let lang = (() => {
  const saved = localStorage.getItem("tvlang");
  if (saved in TEXTS) return saved;
  const browser = (navigator.language || "").slice(0, 2).toLowerCase();
  return browser in TEXTS ? browser : "es";
})();

const state = {
  me: null, admin: false, tenants: [], windowKey: "24h",
  // incidents and agentIncidents: a page of the incident list, { rows, total, categories, open, byProbe }.
  incidents: null, probes: null, trend: null,
  loadedAt: 0, trendAt: 0,
  expanded: new Set(), agentId: "", agentTrend: null, maint: null, agentIncidents: null,
};
let pollTimer = null;

// Spanish, English and Portuguese all use the singular for exactly one and the plural otherwise.
const pluralForm = (count) => (Number(count) === 1 ? 0 : 1);
const counted = (word, count) => TEXTS[lang].plural[word][pluralForm(count)];
// "{n}" is a parameter; "{n|word}" is the word of the language's plural table that agrees with the
// number n. markNumber, when given, dresses the numbers for markup.
function t(key, params, markNumber) {
  const table = TEXTS[lang];
  const text = table[key];
  if (!params) return text;
  return text.replace(/\{(\w+)(?:\|(\w+))?\}/g, (_, name, word) => {
    const value = params[name];
    if (word) return counted(word, value);
    return markNumber && typeof value === "number" ? markNumber(value) : value;
  });
}
function esc(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}
function stateLabel(key) { return STATE_LABELS[lang][key]; }
function categoryLabel(key) {
  const row = CATEGORIES[key || "degraded"];
  return row ? row[LANG_INDEX[lang]] : key;
}
function streamState(stream) {
  if (stream.stale) return "STALE";
  return STATE_CLASS[stream.health] && stream.health !== "STALE" ? stream.health : "CONNECTING";
}
function badge(key) { return `<span class="badge ${STATE_CLASS[key]}">${esc(stateLabel(key))}</span>`; }
function pct(ratio) { return (ratio * 100).toFixed(2) + "%"; }
function band(ratio) { return ratio >= 0.99 ? "ok" : ratio >= 0.95 ? "warn" : "bad"; }
function pad2(n) { return String(n).padStart(2, "0"); }
// Dates in the language's own order, with the year when it is not this one; times in the
// browser's zone, which zoneLabel names wherever times are shown.
const LOCALES = { es: "es-AR", en: "en-US", pt: "pt-BR" };
const dateFormats = new Map();
function fmtWhen(iso) {
  const d = new Date(iso);
  const withYear = d.getFullYear() !== new Date().getFullYear();
  const key = lang + (withYear ? "y" : "");
  if (!dateFormats.has(key)) {
    dateFormats.set(key, new Intl.DateTimeFormat(LOCALES[lang], { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit",
                                                                 hourCycle: "h23", ...(withYear ? { year: "numeric" } : {}) }));
  }
  return dateFormats.get(key).format(d).replace(",", "");
}
// "UTC−03", "UTC+05:30" or "UTC": the offset of the browser's zone now.
function zoneLabel() {
  const offset = -new Date().getTimezoneOffset();
  if (!offset) return "UTC";
  const hours = Math.floor(Math.abs(offset) / 60), minutes = Math.abs(offset) % 60;
  return `UTC${offset < 0 ? "\u2212" : "+"}${pad2(hours)}${minutes ? ":" + pad2(minutes) : ""}`;
}
function fmtDur(seconds) {
  const s = Math.round(seconds);
  if (s <= 0) return "—";
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}
function fmtAge(iso) {
  const seconds = (Date.now() - new Date(iso).getTime()) / 1000;
  if (seconds < 60) return t("now");
  if (seconds < 90 * 60) return t("agoMin", { n: Math.floor(seconds / 60) });
  if (seconds < 48 * 3600) return t("agoH", { n: Math.floor(seconds / 3600) });
  return t("agoD", { n: Math.floor(seconds / 86400) });
}
function mark(text) { return `<span class="tag">${esc(text)}</span>`; }
// An identifier that may be long: cut with an ellipsis, whole in its title (given on the first
// hover, which keeps thousands of rows lean) and on a tap.
function clip(text, cls = "") { return `<span class="clip ${cls}">${esc(text)}</span>`; }

// A strip of daily availability, oldest first; a day without measurement is an empty cell.
function strip(days, wide) {
  if (!days) return `<span class="strip${wide ? " wide" : ""}">${"<i></i>".repeat(wide ? 30 : 7)}</span>`;
  const now = Date.now();
  const cells = days.map((day, idx) => {
    const end = new Date(now - (days.length - 1 - idx) * 86400000);
    const date = `${pad2(end.getDate())}/${pad2(end.getMonth() + 1)}`;
    if (!(day.monitored_seconds > 0)) return `<i title="${date}: ${esc(t("nodata"))}"></i>`;
    return `<i class="${band(day.ratio)}" title="${date}: ${pct(day.ratio)}"></i>`;
  });
  return `<span class="strip${wide ? " wide" : ""}">${cells.join("")}</span>`;
}
function weighted(days) {
  let available = 0, monitored = 0;
  for (const day of days || []) { available += day.ratio * day.monitored_seconds; monitored += day.monitored_seconds; }
  return monitored > 0 ? available / monitored : null;
}

async function errorText(answer) {
  let body = "";
  try { body = await answer.text(); } catch { /* the status alone */ }
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed.error === "string") return parsed.error;
  } catch { /* plain text */ }
  return body.trim() || `${t("error")} ${answer.status}`;
}
// Every request that changes something goes as JSON, body or not: the server refuses any other
// type there, since a form or a page of another site can send other types without asking first.
function sendJSON(method, url, body) {
  const init = { method, headers: { "Content-Type": "application/json" } };
  if (body !== undefined) init.body = JSON.stringify(body);
  return fetch(url, init);
}
async function getJSON(url, signal) {
  const answer = await fetch(url, { headers: { Accept: "application/json" }, signal });
  if (answer.status !== 200) throw Object.assign(new Error(String(answer.status)), { status: answer.status });
  return answer.json();
}

// One request of each kind at a time. A poll that comes while the same question is still out
// waits for that answer instead of asking again, so slow answers never pile up on the server. A
// different question of the same kind (another window, agent or row count), or a reload after a
// change, aborts the one out and asks anew; an answer is used only while its request is the
// newest of its kind, so an older answer never lands over a newer one.
const inFlight = new Map();
const LOAD_KINDS = ["summary", "incidents", "probes"];
// refused, when given, hears the status of an error answer to the newest request.
function fetchKind(kind, url, apply, fresh = false, refused = null) {
  const running = inFlight.get(kind);
  if (running && running.url === url && !fresh) return running.done;
  running?.controller.abort();
  const request = { url, controller: new AbortController() };
  inFlight.set(kind, request);
  request.done = (async () => {
    try {
      const body = await getJSON(url, request.controller.signal);
      loadSucceeded();
      if (inFlight.get(kind) !== request) return false;
      apply(body);
      return true;
    } catch (error) {
      // No answer, or the server failing: the data on screen are no longer current.
      if (error.name !== "AbortError" && !(error.status < 500)) loadFailed();
      else if (error.status) loadSucceeded();
      if (error.status && refused && inFlight.get(kind) === request) refused(error.status);
      return false;
    } finally {
      if (inFlight.get(kind) === request) inFlight.delete(kind);
      $("refresh").disabled = LOAD_KINDS.some((name) => inFlight.has(name));
    }
  })();
  $("refresh").disabled = LOAD_KINDS.some((name) => inFlight.has(name));
  return request.done;
}

// The answer of /api/incidents?limit=N: the newest rows, and the figures of the whole window.
function incidentPage(body) {
  return { rows: body.incidents || [], total: body.total ?? (body.incidents || []).length,
           categories: body.categories || [], open: body.open || [], byProbe: body.by_probe || {} };
}

