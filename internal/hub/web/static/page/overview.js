/* ---------- overview ---------- */

// The figures of the whole scope, from the summary's totals.
function fleetFacts() {
  const totals = state.summary?.totals;
  const counts = Object.fromEntries(HEALTHY_FIRST.map((key) => [key, totals?.states?.[key] || 0]));
  const withUptime = totals?.with_uptime || 0;
  const probes = state.probes || [];
  const active = probes.filter((probe) => !probe.revoked);
  const offline = active.filter((probe) => probe.offline).length;
  return { total: totals?.streams || 0, agents: totals?.agents || 0, counts, withUptime,
           avail: withUptime ? totals.uptime : null, open: totals?.open_incidents || 0,
           quality: totals?.open_quality || 0, probes, active, offline };
}

// Proportional segments, healthy to broken.
function stateSegments(counts, total) {
  return HEALTHY_FIRST.filter((key) => counts[key]).map((key) =>
    `<i class="fill ${STATE_CLASS[key]}" style="width:${(counts[key] / total * 100).toFixed(3)}%" title="${esc(stateLabel(key))}: ${counts[key]}"></i>`).join("");
}

function renderSummary(facts) {
  const total = facts.total;
  const problems = total - facts.counts.RECEIVING;
  const worst = WORST_FIRST.find((key) => facts.counts[key] > 0);
  $("status").querySelector(".dot").className = "dot" + (worst ? ` pulse ${STATE_CLASS[worst]}` : total ? " s-rec" : "");
  const text = $("statusText");
  if (!state.summary) text.innerHTML = "&nbsp;";
  else if (!total) text.textContent = t("noStreams");
  else if (!problems) text.textContent = t("allGood");
  else text.textContent = t("problems", { n: problems });
  text.className = worst ? `worst ${STATE_CLASS[worst]}` : "";
  setHTML("counts", state.summary ? t("countsLine", { s: total, a: facts.active.length, o: facts.offline }, (n) => `<b>${n}</b>`)
                                : "&nbsp;");
  setHTML("sbar", stateSegments(facts.counts, total));
  setHTML("legend", HEALTHY_FIRST.filter((key) => facts.counts[key]).map((key) =>
    `<span class="${STATE_CLASS[key]}"><i class="fill"></i>${esc(stateLabel(key))} <b class="num">${facts.counts[key]}</b></span>`).join(""));
  $("seeProblems").disabled = !problems;
}

function figure(label, value, cls, sub, extra = "") {
  return `<div class="card fig"><div class="label">${esc(label)}</div><div class="value ${cls}">${value}</div><div class="sub">${sub}${extra}</div></div>`;
}

function renderFigures(facts) {
  const total = facts.total;
  const loaded = !!state.summary;
  const share = total ? facts.counts.RECEIVING / total : null;
  const recCls = share === null ? "" : share >= 0.99 ? "ok" : share >= 0.90 ? "warn" : "bad";
  const availCls = facts.avail === null ? "" : facts.avail >= 0.995 ? "ok" : facts.avail >= 0.99 ? "warn" : "bad";
  const openTotal = facts.open + facts.quality;
  setHTML("figs", [
    figure(t("figReceiving"), loaded ? `${facts.counts.RECEIVING}<small> / ${total}</small>` : "—", recCls,
           esc(t("figReceivingSub", { n: total }))),
    figure(t("figOpen"), loaded ? String(openTotal) : "—", facts.open ? "bad" : facts.quality ? "warn" : total ? "ok" : "",
           esc(t("figOpenSub", { o: facts.open, q: facts.quality }))),
    figure(t("figAvail"), facts.avail === null ? "—" : pct(facts.avail), availCls,
           esc(t("figAvailSub", { n: facts.withUptime })), strip(state.trend && state.trend.fleet)),
    figure(t("figOffline"), state.probes ? `${facts.offline}<small> / ${facts.probes.length}</small>` : "—",
           facts.offline ? "bad" : facts.probes.length ? "ok" : "", esc(t("figOfflineSub", { n: facts.probes.length }) +
             (facts.probes.length > facts.active.length ? " · " + t("figOfflineRevoked", { r: facts.probes.length - facts.active.length }) : ""))),
  ].join(""));
}

// Open incident of each stream: its category is shown on the stream's row.
function openCategories(page) {
  const open = new Map();
  for (const incident of page?.open || []) {
    if (incident.closed_at) continue;
    const key = incident.probe_id + "\0" + incident.source;
    if (!open.has(key)) open.set(key, incident.category || "degraded");
  }
  return open;
}

function streamRows(streams, openCats, total) {
  // Lean markup: with every group open this is thousands of rows.
  const rows = streams.map((stream) => {
    const avail = stream.has_uptime
      ? `<td class="r num c-avail ${band(stream.uptime_ratio)}">${pct(stream.uptime_ratio)}` +
        (stream.coverage > 0 && stream.coverage < 0.98 ? `<span class="partial">${esc(t("partial"))}</span>` : "") + "</td>"
      : `<td class="r num c-avail dim">${esc(t("nodata"))}</td>`;
    const degraded = stream.has_uptime ? pct(stream.degraded_ratio) : t("nodata");
    const category = openCats.get(stream.probe_id + "\0" + stream.source);
    const incidents = stream.open_incidents || stream.open_quality
      ? `<td class="r num c-inc"><span class="${stream.open_incidents ? "bad" : "warn"}">${stream.open_incidents}</span> (${stream.open_quality})</td>`
      : `<td class="r num c-inc dim">0 (0)</td>`;
    return `<tr><td class="c-name"><b><a class="link" href="${streamHref(stream.probe_id, stream.source)}">${esc(stream.name || stream.source)}</a>${stream.maintenance ? " " + mark(t("maintTag")) : ""}</b>` +
      `${clip(stream.source + (stream.uri ? " · " + stream.uri : ""), "mono")}</td>` +
      `<td class="c-state">${badge(stream._state)}</td>${avail}<td class="r num hide-phone">${degraded}</td>` +
      `${incidents}<td class="catl c-cat">${category ? esc(categoryLabel(category)) : ""}</td></tr>`;
  });
  return `<table class="streams"><thead><tr><th>${esc(t("stream"))}</th><th>${esc(t("state"))}</th>` +
    `<th class="r">${esc(t("avail"))}</th><th class="r hide-phone">${esc(t("degraded"))}</th><th class="r">${esc(t("openInc"))}</th>` +
    `<th>${esc(t("category"))}</th></tr></thead><tbody>${rows.join("")}</tbody></table>` +
    (total > streams.length ? `<div class="note">${esc(t("capNote", { n: streams.length, total }))}</div>` : "");
}

function byInGroupOrder(a, b) {
  return RANK[a._state] - RANK[b._state] || collator.compare(a.name || a.source, b.name || b.source);
}

let fleetDrawing = 0;
function drawSlices(node, slices) {
  const whole = slices.join("");
  if (node._html === whole) return;
  node._html = whole;
  const drawing = ++fleetDrawing;
  node.innerHTML = slices[0];
  let next = 1;
  const more = () => {
    if (drawing !== fleetDrawing || next >= slices.length) return;
    node.insertAdjacentHTML("beforeend", slices[next++]);
    setTimeout(more, 0);
  };
  setTimeout(more, 0);
}

// The streams a group shows: the filter's matches of its agent, or the agent's own streams once
// they are in (undefined until then).
function groupStreamsOf(probeId, filtering) {
  if (filtering) {
    const matches = state.matches;
    if (!matches || matches.key !== state.windowKey + filterQuery()) return undefined;
    return matches.streams.filter((stream) => stream.probe_id === probeId);
  }
  const own = state.groupStreams.get(probeId);
  return own && own.since === state.windowKey ? own.streams : undefined;
}

function renderFleet() {
  const summary = state.summary;
  if (!summary) return;
  wantOpenData();
  const query = $("filter").value.trim().toLowerCase();
  const onlyProblems = $("onlyProblems").checked;
  const filtering = query !== "" || onlyProblems;
  const bad = (agent) => (agent.states?.RECEIVING || 0) < agent.streams;
  const ordered = (summary.agents || []).slice().sort((a, b) =>
    (bad(b) - bad(a)) || collator.compare(a.tenant, b.tenant) || collator.compare(a.probe, b.probe));
  const agentTrends = new Map((state.trend?.agents || []).map((agent) => [agent.probe_id, agent.days]));
  const openCats = openCategories(state.incidents);
  const phone = isPhone();
  const chev = `<svg class="chev" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5"><path d="m9 6 6 6-6 6"/></svg>`;
  // Groups are drawn in slices of about FLEET_SLICE_ROWS rows: the first at once, the rest in the
  // following tasks, so even a page of many expanded groups never blocks the page.
  const slices = [];
  let parts = [], rows = 0;
  for (const agent of ordered) {
    const key = agent.tenant_id + "/" + agent.probe_id;
    const counts = agent.states || {};
    const total = agent.streams;
    const pills = IN_GROUP_ORDER.filter((state) => counts[state]).map((state) =>
      `<span class="pill ${STATE_CLASS[state]}" title="${esc(stateLabel(state))}">${counts[state]}</span>`).join("");
    const mean = agent.with_uptime ? agent.uptime : null;
    const avail = (counts.STALE || 0) === total ? `<span class="gavail stale">${esc(stateLabel("STALE").toLowerCase())}</span>`
      : `<span class="gavail ${mean === null ? "dim" : band(mean)}">${mean === null ? esc(t("nodata")) : pct(mean)}</span>`;
    const open = filtering || state.expanded.has(key);
    const count = filtering && agent.matches !== total ? `${agent.matches} / ${total}` : t("streamsN", { n: total });
    parts.push(`<div class="grp${open ? " open" : ""}"><div class="ghead" data-group="${esc(key)}">` +
      `<button type="button" class="chevbtn" aria-expanded="${open}" aria-label="${esc(t("streamsOf", { name: agent.probe }))}">${chev}</button>` +
      `<span class="gname"><b class="clip"><a class="link" href="#agent=${encodeURIComponent(agent.probe_id)}">${esc(agent.probe)}</a></b>` +
      `${state.admin ? clip(agent.tenant) : ""}</span>` +
      `<span class="pills">${pills}</span><span class="gbar">${stateSegments(counts, total)}</span>` +
      `<span class="gcount">${esc(count)}</span>${strip(agentTrends.get(agent.probe_id))}${avail}</div>`);
    if (open) {
      const shown = groupStreamsOf(agent.probe_id, filtering);
      if (shown) {
        const sorted = shown.slice().sort(byInGroupOrder);
        const drawn = phone ? sorted.slice(0, FLEET_PHONE_CAP) : sorted;
        parts.push(streamRows(drawn, openCats, filtering ? agent.matches : sorted.length));
        rows += drawn.length;
      } else {
        parts.push(`<div class="note">…</div>`);
      }
    }
    parts.push(`</div>`);
    if (++rows >= FLEET_SLICE_ROWS) {
      slices.push(parts.join(""));
      parts = [];
      rows = 0;
    }
  }
  // Only a page of the agents comes with the summary: more are asked for on demand.
  if (summary.agents_total > ordered.length) {
    parts.push(`<div class="note" id="agentsMore">${esc(t("agentsShown", { n: ordered.length, total: summary.agents_total }))} ` +
      `<button type="button" class="btn small" data-more-agents>${esc(t("moreAgents"))}</button></div>`);
  }
  // The matches come a page at a time too.
  if (filtering && state.matches?.key === state.windowKey + filterQuery() && state.matches.total > state.matches.streams.length) {
    parts.push(`<div class="note" id="matchesNote">${esc(t("capNote", { n: state.matches.streams.length, total: state.matches.total }))}</div>`);
  }
  if (parts.length) slices.push(parts.join(""));
  // A group redrawn when its streams come in keeps the keyboard on its toggle.
  const focusedGroup = document.activeElement?.closest?.("#fleet .ghead")?.dataset.group;
  drawSlices($("fleet"), slices.length ? slices : [`<div class="empty">${esc(t("fleetNone"))}</div>`]);
  if (focusedGroup && !document.activeElement?.closest?.("#fleet")) {
    [...document.querySelectorAll("#fleet .ghead")].find((node) => node.dataset.group === focusedGroup)?.querySelector(".chevbtn")?.focus();
  }
  $("fleetHint").textContent = t("fleetHint", { s: summary.totals?.streams || 0, g: summary.totals?.agents || 0 });
}

// "more agents" asks for the next page of them with the following loads.
document.addEventListener("click", (event) => {
  if (!event.target.closest("[data-more-agents]")) return;
  state.agentLimit += AGENT_PAGE;
  loadSummary(true);
});

// The newest rows of the window's incident list, at most cap of them; total counts the whole list.
function incidentTable(incidents, total, cap, withClient) {
  if (!total && !incidents.length) return `<div class="empty">${esc(t("incNone"))}</div>`;
  const now = Date.now();
  const shown = incidents.slice(0, cap);
  const rows = shown.map((incident) => {
    const opened = new Date(incident.opened_at).getTime();
    const end = incident.closed_at ? new Date(incident.closed_at).getTime() : now;
    const cause = STATE_CLASS[incident.cause] ? incident.cause : "DEGRADED";
    return `<tr>${withClient ? `<td class="hide-phone">${esc(incident.tenant)}</td>` : ""}` +
      `<td class="c-stream"><div class="cell2"><b><a class="link" href="${streamHref(incident.probe_id, incident.source)}">${esc(incident.name || incident.source)}</a></b>` +
      `<span class="clip"><a class="link" href="#agent=${encodeURIComponent(incident.probe_id)}">${esc(incident.probe)}</a>` +
      `${withClient ? `<span class="phone-only"> · ${esc(incident.tenant)}</span>` : ""}</span></div></td>` +
      `<td class="c-state"><div class="badges">${badge(cause)}<span class="catl">${esc(categoryLabel(incident.category))}</span></div></td>` +
      `<td class="num c-open">${fmtWhen(incident.opened_at)}</td><td class="num r c-dur">${fmtDur((end - opened) / 1000)}</td>` +
      `<td class="r c-st">${incident.closed_at ? `<span class="resolved">${esc(t("resolved"))}</span>` : `<span class="ongoing">${esc(t("ongoing"))}</span>`}</td></tr>`;
  });
  return `<div class="scroll tall"><table class="inc"><thead><tr>${withClient ? `<th class="hide-phone">${esc(t("client"))}</th>` : ""}` +
    `<th>${esc(t("stream"))}</th><th>${esc(t("state"))}</th><th>${esc(t("opened"))} <span class="zone">${esc(zoneLabel())}</span></th><th class="r">${esc(t("duration"))}</th>` +
    `<th></th></tr></thead><tbody>${rows.join("")}</tbody></table></div>` +
    (total > shown.length ? `<div class="note" id="incNote">${esc(t("incNote", { n: shown.length, total }))}</div>` : "");
}

// The server sums each category's incident time over the whole window (the page holds only the
// newest rows), most time first.
function renderIncidents() {
  const page = state.incidents;
  if (!page) return;
  const seconds = new Map();
  let sum = 0;
  for (const item of page.categories) {
    const key = item.category || "degraded";
    const span = Math.max(0, Number(item.seconds) || 0);
    seconds.set(key, (seconds.get(key) || 0) + span);
    sum += span;
  }
  const top = [...seconds.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5);
  setHTML("shares", sum > 0 ? top.map(([key, span]) => {
    const share = Math.round(span / sum * 100);
    return `<span class="share"><b>${share}%</b><i style="--w:${share}%"></i>${esc(categoryLabel(key))}</span>`;
  }).join("") : `<span class="share">${esc(t("shareNone"))}</span>`);
  $("incHint").textContent = t("incHint", { n: page.total });
  setHTML("incidents", incidentTable(page.rows, page.total, incidentLimit(), state.admin));
}

function versionDate(version) {
  return version && version.startsWith("v") ? version.slice(1, 11) : "";
}

function agentBadges(probe) {
  const parts = [];
  if (probe.revoked) parts.push(`<span class="tag">${esc(t("revoked"))}</span>`);
  else if (probe.offline) parts.push(`<span class="tag bad">${esc(t("offline"))}</span>`);
  else parts.push(`<span class="tag ok">${esc(t("active"))}</span>`);
  if (!probe.revoked) {
    const bound = t("bound", { s: probe.machine_source });
    parts.push(probe.machine_source ? `<span class="tag" title="${esc(bound)}${probe.machine_bound_at ? " · " + esc(fmtWhen(probe.machine_bound_at)) : ""}">${esc(bound)}</span>`
                                    : `<span class="tag">${esc(t("unbound"))}</span>`);
  }
  if (probe.machine_conflicts) {
    parts.push(`<span class="tag bad" title="${probe.machine_conflict_at ? esc(fmtAge(probe.machine_conflict_at)) : ""}">${esc(t("conflicts", { n: probe.machine_conflicts }))}</span>`);
  }
  if (probe.machine_also_in && probe.machine_also_in.length) {
    const also = t("alsoIn", { list: probe.machine_also_in.join(", ") });
    parts.push(`<span class="tag warn">${esc(also)}</span>`);
  }
  return parts.join("");
}

function agentActions(probe) {
  const act = (name, label, cls = "") => `<button type="button" class="btn small ${cls}" data-act="${name}" data-id="${esc(probe.id)}">${esc(t(label))}</button>`;
  const buttons = [];
  if (!probe.revoked) buttons.push(act("rotate", "rotate"), act("revoke", "revoke"));
  if (state.admin) {
    if (!probe.revoked && probe.machine_source) buttons.push(act("rebind", "rebind"));
    buttons.push(act("delete", "del", "danger"));
  }
  return buttons.join("");
}

function renderAgents() {
  const probes = state.probes;
  if (!probes) return;
  $("agentsHint").textContent = t("agentsHint", { n: probes.length });
  if (!probes.length) { setHTML("agents", `<div class="empty">${esc(t("agentsNone"))}</div>`); return; }
  // Stream counts of the agents the summary lists (a page of them); the others show none known.
  const streamCounts = new Map((state.summary?.agents || []).map((agent) => [agent.probe_id, agent.streams]));
  const newest = probes.filter((probe) => !probe.revoked).map((probe) => versionDate(probe.version)).reduce((a, b) => (b > a ? b : a), "");
  const rows = probes.map((probe) => {
    const outdated = !probe.version || versionDate(probe.version) < newest;
    return `<tr><td class="c-name"><div class="cell2"><b class="clip"><a class="link" href="#agent=${encodeURIComponent(probe.id)}">${esc(probe.name)}</a></b>` +
      `${state.admin ? clip(probe.tenant || "", "show-phone") : ""}</div></td>` +
      `${state.admin ? `<td class="hide-phone c-tenant">${clip(probe.tenant || "")}</td>` : ""}` +
      `<td class="c-state"><div class="badges">${agentBadges(probe)}</div></td>` +
      (streamCounts.has(probe.id) || probe.revoked || !state.summary || state.summary.agents_total <= streamCounts.size
        ? `<td class="r c-count"><span class="num">${streamCounts.get(probe.id) || 0}</span><span class="phone-only"> ${esc(counted("stream", streamCounts.get(probe.id) || 0))}</span></td>`
        : `<td class="r c-count dim">—</td>`) +
      `<td class="c-ver"><div class="badges">${clip(probe.version || "—", "mono")}${outdated && !probe.revoked ? `<span class="tag warn">${esc(t("outdated"))}</span>` : ""}</div></td>` +
      `<td class="dim c-seen">${probe.last_seen ? esc(fmtAge(probe.last_seen)) : esc(t("never"))}</td>` +
      `<td class="c-act"><div class="actions">${agentActions(probe)}</div></td></tr>`;
  });
  setHTML("agents", `<div class="scroll"><table class="agents"><thead><tr><th class="c-name">${esc(t("agent"))}</th>` +
    `${state.admin ? `<th class="hide-phone c-tenant">${esc(t("client"))}</th>` : ""}<th class="c-state">${esc(t("state"))}</th>` +
    `<th class="r c-count">${esc(t("streamsCol"))}</th><th class="c-ver">${esc(t("version"))}</th><th class="c-seen">${esc(t("lastSeen"))}</th>` +
    `<th class="c-act"></th></tr></thead><tbody>${rows.join("")}</tbody></table></div>`);
}

// Until the first answers of the fleet, its incidents and its agents are in, the cards below the
// figures (and the footer) stay out of the layout; then they come in whole, so nothing on screen
// moves as the data arrive.
function revealOverview() {
  $("overview").classList.toggle("pending", !(state.summary && state.incidents && state.probes));
}

function renderOverview() {
  const started = performance.now();
  revealOverview();
  const facts = fleetFacts();
  renderSummary(facts);
  renderFigures(facts);
  renderFleet();
  renderIncidents();
  renderAgents();
  performance.measure("tv-render", { start: started, end: performance.now() });
}

