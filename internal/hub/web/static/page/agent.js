/* ---------- agent page ---------- */

function renderAgent() {
  const id = state.agentId;
  const probe = (state.probes || []).find((item) => item.id === id);
  wantOpenData();
  const listed = state.groupStreams.get(id);
  const streams = listed && listed.since === state.windowKey ? listed.streams : [];
  // The agent's own page of the incident list; until it is in, what the overview's holds of it.
  const mine = state.agentIncidents;
  const own = mine && mine.id === id && mine.since === state.windowKey ? mine : state.incidents;
  const incidents = (own?.rows || []).filter((incident) => incident.probe_id === id);
  const incidentCount = own?.byProbe[id] || 0;
  const name = probe ? probe.name : streams[0]?.probe || "";
  const tenant = probe ? probe.tenant : streams[0]?.tenant || "";
  const backBtn = `<button type="button" class="btn" id="back"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M15 18 9 12l6-6"/></svg>${esc(t("back"))}</button>`;
  if (!probe && !streams.length) {
    setHTML("agentHead", `${backBtn}<span class="dim">${state.probes ? esc(t("agentGone")) : ""}</span>`);
  } else {
    setHTML("agentHead", `${backBtn}<div><h1>${esc(name)}</h1>${state.admin ? `<div class="tenant wrap">${esc(tenant)}</div>` : ""}</div>` +
      `<div class="badges">${probe ? agentBadges(probe) : ""}${probe?.version ? `<span class="tag mono">${esc(probe.version)}</span>` : ""}</div>` +
      `<div class="grow"></div><div class="actions">${probe ? agentActions(probe) : ""}</div>`);
  }
  const receiving = streams.filter((stream) => stream._state === "RECEIVING").length;
  const share = streams.length ? receiving / streams.length : null;
  const avail30 = state.agentTrend ? weighted(state.agentTrend.fleet) : null;
  const open = streams.reduce((n, stream) => n + stream.open_incidents, 0);
  const quality = streams.reduce((n, stream) => n + stream.open_quality, 0);
  setHTML("agentFigs", [
    figure(t("figReceiving"), `${receiving}<small> / ${streams.length}</small>`,
           share === null ? "" : share >= 0.99 ? "ok" : share >= 0.90 ? "warn" : "bad", esc(t("figReceivingSub", { n: streams.length }))),
    figure(t("agentAvail"), avail30 === null ? "—" : pct(avail30),
           avail30 === null ? "" : avail30 >= 0.995 ? "ok" : avail30 >= 0.99 ? "warn" : "bad", ""),
    figure(t("agentOpen"), String(open + quality), open ? "bad" : quality ? "warn" : streams.length ? "ok" : "", esc(t("figOpenSub", { o: open, q: quality }))),
    figure(t("agentWinInc"), String(incidentCount), "", esc(t("last" + state.windowKey))),
  ].join(""));
  const days = state.agentTrend?.fleet;
  setHTML("agentStrip", strip(days, true) + (days ? `<div class="striplabels"><span>${esc(t("agoD", { n: days.length }))}</span><span>${esc(t("now"))}</span></div>` : ""));
  $("agentStripHint").textContent = avail30 === null ? "" : pct(avail30);
  setHTML("agentStreams", streams.length ? streamRows(streams.slice().sort(byInGroupOrder), openCategories(own), streams.length)
                                               : `<div class="empty">${esc(t("fleetNone"))}</div>`);
  $("agentIncHint").textContent = t("incHint", { n: incidentCount });
  setHTML("agentIncidents", own ? incidentTable(incidents, incidentCount, INC_CAP, false) : "");
  renderMaintenance();
}

function renderMaintenance() {
  const windows = state.maint;
  if (!windows) { setHTML("maintList", ""); return; }
  if (!windows.length) { setHTML("maintList", `<div class="empty">${esc(t("maintNone"))}</div>`); return; }
  const now = Date.now();
  const rows = windows.map((win) => {
    const from = new Date(win.starts_at).getTime(), to = new Date(win.ends_at).getTime();
    const phase = from > now ? "scheduled" : to > now ? "running" : "ended";
    const cls = phase === "running" ? "warn" : phase === "scheduled" ? "ok" : "";
    const button = phase === "ended" ? "" : `<button type="button" class="btn small" data-maint="${esc(win.id)}" data-phase="${phase}">${esc(t(phase === "running" ? "endNow" : "remove"))}</button>`;
    return `<tr><td class="num c-range">${fmtWhen(win.starts_at)} → ${fmtWhen(win.ends_at)}</td><td class="num r c-dur">${fmtDur((to - from) / 1000)}</td>` +
      `<td class="c-tags"><div class="badges"><span class="tag ${cls}">${esc(t(phase))}</span>${win.probe_id ? "" : `<span class="tag">${esc(t("wholeTenant"))}</span>`}</div></td>` +
      `<td class="c-note"><div class="cell2"><b style="font-weight:450">${esc(win.note || "")}</b><span>${win.created_by ? esc(t("by", { u: win.created_by })) : ""}</span></div></td>` +
      `<td class="r c-btn">${button}</td></tr>`;
  });
  setHTML("maintList", `<div class="scroll"><table class="maint"><caption class="zone">${esc(zoneLabel())}</caption><tbody>${rows.join("")}</tbody></table></div>`);
}

// Now plus 10 minutes, rounded up to the next quarter hour, as a datetime-local value.
function defaultMaintStart() {
  const quarter = 15 * 60000;
  const at = new Date(Math.ceil((Date.now() + 10 * 60000) / quarter) * quarter);
  return `${at.getFullYear()}-${pad2(at.getMonth() + 1)}-${pad2(at.getDate())}T${pad2(at.getHours())}:${pad2(at.getMinutes())}`;
}

// The agent page's own reads; fresh after a change to its maintenance windows.
function loadAgentExtras(fresh = false) {
  const id = state.agentId;
  const probe = encodeURIComponent(id);
  const apply = (store) => (body) => {
    if (state.agentId !== id) return;
    store(body);
    renderAgent();
  };
  return Promise.all([
    fetchKind("agentTrend", `/api/trend?days=30&probe=${probe}`, apply((body) => { state.agentTrend = body; })),
    fetchKind("maintenance", `/api/maintenance?probe=${probe}`, apply((body) => { state.maint = body.maintenance || []; }), fresh),
  ]);
}

function route() {
  const stream = parseStreamHash(location.hash);
  if (!sameStream(stream, state.stream)) {
    state.stream = stream;
    state.streamData = null;
    state.streamMissing = false;
  }
  const match = /^#agent=(.+)$/.exec(location.hash);
  const id = match ? decodeURIComponent(match[1]) : "";
  const changed = id !== state.agentId;
  if (changed) {
    state.agentId = id;
    state.agentTrend = null;
    state.maint = null;
    state.agentIncidents = null;
    if (id) {
      $("maintForm").reset();
      $("maintForm").start.value = defaultMaintStart();
      $("maintErr").textContent = "";
    }
  }
  const problems = location.hash === "#problems";
  const enteredProblems = problems && !state.problems;
  state.problems = problems;
  $("overview").hidden = !!id || !!stream || problems;
  $("agentView").hidden = !id;
  $("streamView").hidden = !stream;
  $("problemsView").hidden = !problems;
  if (stream) { window.scrollTo(0, 0); renderStream(); if (state.me) loadStream(); }
  else if (id) { window.scrollTo(0, 0); renderAgent(); loadAgentExtras(); }
  else if (problems) { if (enteredProblems) window.scrollTo(0, 0); renderProblems(); }
  else renderOverview();
  // The incident page asked for follows the view: the agent's own, or the whole scope's.
  if (changed && state.me) loadIncidents();
}

