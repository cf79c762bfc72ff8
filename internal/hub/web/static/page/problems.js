/* ---------- problem list ---------- */

// Every stream with a problem across agents in one table (#problems), sortable by severity, time
// in trouble, agent, tenant and availability. The window, the filter, the sort and the view live
// in the address, so a view can be bookmarked and shared.
const SORT_KEYS = ["severity", "time", "agent", "tenant", "avail"];
const SEVERITY = Object.fromEntries(WORST_FIRST.map((key, idx) => [key, idx]));
const problemSort = { key: "severity", dir: "asc" };

// When each problem stream's trouble began: for a stale stream its last report, else the opening
// of its oldest open incident (health that opens none, such as NO DATA, has no start known here).
function troubleStarts() {
  const starts = new Map();
  for (const incident of state.incidents?.open || []) {
    if (incident.closed_at) continue;
    const key = incident.probe_id + "\0" + incident.source;
    const at = new Date(incident.opened_at).getTime();
    if (!(starts.get(key) <= at)) starts.set(key, at);
  }
  return starts;
}

function problemStreams() {
  const starts = troubleStarts();
  const query = $("pfilter").value.trim().toLowerCase();
  return (state.problemFleet?.streams || []).filter((stream) => stream._state !== "RECEIVING" && (!query || stream._text.includes(query)))
    .map((stream) => ({ stream, since: stream._state === "STALE" ? new Date(stream.updated_at).getTime()
                                                                  : starts.get(stream.probe_id + "\0" + stream.source) ?? null }));
}

// The value each sort orders by; rows without one (no availability, no known start) go last
// whichever the direction.
const SORT_VALUES = {
  severity: (row) => SEVERITY[row.stream._state],
  time: (row) => (row.since === null ? null : Date.now() - row.since),
  agent: (row) => row.stream.probe,
  tenant: (row) => row.stream.tenant,
  avail: (row) => (row.stream.has_uptime ? row.stream.uptime_ratio : null),
};

function sortedProblems() {
  const value = SORT_VALUES[problemSort.key];
  const sign = problemSort.dir === "desc" ? -1 : 1;
  const byName = (a, b) => collator.compare(a.stream.name || a.stream.source, b.stream.name || b.stream.source);
  return problemStreams().map((row) => ({ row, value: value(row) })).sort((a, b) => {
    if (a.value === null || b.value === null) return (a.value === null) - (b.value === null) || byName(a.row, b.row);
    const order = typeof a.value === "string" ? collator.compare(a.value, b.value) : a.value - b.value;
    return sign * order || byName(a.row, b.row);
  }).map((item) => item.row);
}

function renderProblems() {
  // The server's list of the streams with a problem (loading.js), a page of them.
  if (!state.problemFleet) { setHTML("problemList", ""); return; }
  const rows = sortedProblems();
  const now = Date.now();
  const head = (key, label, cls = "") => {
    const sorted = problemSort.key === key;
    const sort = sorted ? (problemSort.dir === "asc" ? "ascending" : "descending") : "none";
    return `<th class="${cls}" aria-sort="${sort}"><button type="button" class="sortbtn" data-sort="${key}">${esc(label)}` +
      `<span class="arrow" aria-hidden="true">${sorted ? (problemSort.dir === "asc" ? "▲" : "▼") : ""}</span></button></th>`;
  };
  const openCats = openCategories(state.incidents);
  const body = rows.map(({ stream, since }) => {
    const avail = stream.has_uptime ? `<span class="${band(stream.uptime_ratio)}">${pct(stream.uptime_ratio)}</span>` : `<span class="dim">${esc(t("nodata"))}</span>`;
    const category = openCats.get(stream.probe_id + "\0" + stream.source);
    return `<tr><td class="c-state">${badge(stream._state)}</td>` +
      `<td class="c-name"><b><a class="link" href="${streamHref(stream.probe_id, stream.source)}">${esc(stream.name || stream.source)}</a></b>${clip(stream.source, "mono")}</td>` +
      `<td class="c-agent">${clip(stream.probe)}</td>` +
      `${state.admin ? `<td class="c-tenant">${clip(stream.tenant)}</td>` : ""}` +
      `<td class="num r c-dur">${since === null ? "—" : fmtDur((now - since) / 1000)}</td>` +
      `<td class="num r c-avail">${avail}</td><td class="catl c-cat">${category ? esc(categoryLabel(category)) : ""}</td></tr>`;
  });
  setHTML("problemList", rows.length
    ? `<div class="scroll"><table class="problems"><thead><tr>${head("severity", t("state"), "c-state")}<th class="c-name">${esc(t("stream"))}</th>` +
      `${head("agent", t("agent"), "c-agent")}${state.admin ? head("tenant", t("client"), "c-tenant") : ""}` +
      `${head("time", t("inTrouble"), "r c-dur")}${head("avail", t("avail"), "r c-avail")}` +
      `<th class="c-cat">${esc(t("category"))}</th></tr></thead><tbody>${body.join("")}</tbody></table></div>`
    : `<div class="empty">${esc(t("noProblems"))}</div>`);
  $("problemsHint").textContent = t("problemsHint", { n: rows.length, s: state.summary?.totals?.streams ?? 0 });
}

function sortProblems(key) {
  if (problemSort.key === key) problemSort.dir = problemSort.dir === "asc" ? "desc" : "asc";
  else { problemSort.key = key; problemSort.dir = key === "time" ? "desc" : "asc"; }
  writeAddress();
  renderProblems();
  document.querySelector(`#problemList [data-sort="${key}"]`)?.focus();
}

/* ---------- the view's state in the address ---------- */

// ?w=<window>&q=<filter>&only=1&sort=<key>&dir=<asc|desc>, with the view in the fragment.
function readAddress() {
  const params = new URLSearchParams(location.search);
  const windowKey = params.get("w");
  if (WINDOW_KEYS.includes(windowKey)) state.windowKey = windowKey;
  const query = params.get("q") || "";
  $("filter").value = query;
  $("pfilter").value = query;
  $("onlyProblems").checked = params.get("only") === "1";
  const sort = params.get("sort");
  if (SORT_KEYS.includes(sort)) problemSort.key = sort;
  problemSort.dir = params.get("dir") === "desc" ? "desc" : "asc";
}

function writeAddress() {
  const params = new URLSearchParams();
  if (state.windowKey !== "24h") params.set("w", state.windowKey);
  const query = (location.hash === "#problems" ? $("pfilter") : $("filter")).value.trim();
  if (query) params.set("q", query);
  if ($("onlyProblems").checked) params.set("only", "1");
  if (problemSort.key !== "severity" || problemSort.dir !== "asc") {
    params.set("sort", problemSort.key);
    params.set("dir", problemSort.dir);
  }
  const search = params.toString();
  const address = location.pathname + (search ? "?" + search : "") + location.hash;
  if (address !== location.pathname + location.search + location.hash) history.replaceState(history.state, "", address);
}

/* ---------- keyboard ---------- */

// "/" searches, 1, 2 and 3 pick the window, "?" lists the keys; never while typing or in a dialog.
function onShortcut(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
  const target = event.target;
  if (target.closest?.("input, select, textarea, [contenteditable], dialog[open]") && target !== document.body) return;
  if (event.key === "/") {
    const search = !$("problemsView").hidden ? $("pfilter") : !$("overview").hidden ? $("filter") : null;
    if (!search) return;
    event.preventDefault();
    search.focus();
    search.select();
  } else if (["1", "2", "3"].includes(event.key)) {
    event.preventDefault();
    document.querySelector(`[data-w="${WINDOW_KEYS[Number(event.key) - 1]}"]`).click();
  } else if (event.key === "?") {
    event.preventDefault();
    $("dlgKeys").showModal();
  }
}
