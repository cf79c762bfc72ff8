/* ---------- loading ---------- */

// The overview asks for a summary of the fleet (per tenant and agent) and the streams of only
// what is open on screen: each expanded agent's, or the filter's matches. A poll thus costs the
// same whatever the size of the fleet.
const AGENT_PAGE = 100, MATCH_PAGE = 500, GROUP_PAGE = 1000, PROBES_MS = 300000;
Object.assign(state, { summary: null, summaryKey: "", groupStreams: new Map(), matches: null, problemFleet: null,
                       agentStreams: null, agentLimit: AGENT_PAGE, probesAt: 0 });

function prepareFleet(fleet) {
  for (const stream of fleet) {
    stream._state = streamState(stream);
    stream._text = [stream.name, stream.source, stream.probe, stream.tenant].join("\n").toLowerCase();
  }
  return fleet;
}

// Each kind is drawn as soon as its answer is in; a failed read keeps the last data on screen.
function loaded(store) {
  return (body) => {
    store(body);
    state.loadedAt = Date.now();
    renderAll();
  };
}

// The dashboard shows at most 100 incident rows, 25 on a phone, and asks for no more.
const incidentLimit = () => (isPhone() ? INC_PHONE_CAP : INC_CAP);

// The overview asks for its page of the incident list; the agent page for the agent's own. Both
// are the one kind of request: a new view aborts the read of the old one.
function loadIncidents(fresh = false) {
  const since = state.windowKey;
  const id = state.agentId;
  if (id) {
    return fetchKind("incidents", `/api/incidents?since=${since}&limit=${INC_CAP}&probe=${encodeURIComponent(id)}`,
                     loaded((body) => { state.agentIncidents = { ...incidentPage(body), id, since }; }), fresh);
  }
  return fetchKind("incidents", `/api/incidents?since=${since}&limit=${incidentLimit()}`,
                   loaded((body) => { state.incidents = incidentPage(body); }), fresh);
}

// What the filter asks, as the query of the summary and of the matches.
function filterQuery() {
  const query = $("filter").value.trim();
  const problems = $("onlyProblems").checked;
  return (query ? `&q=${encodeURIComponent(query)}` : "") + (problems ? "&problems=1" : "");
}

function loadSummary(fresh = false) {
  const since = state.windowKey;
  const filter = filterQuery();
  const key = `${since}${filter}&limit=${state.agentLimit}`;
  return fetchKind("summary", `/api/summary?since=${since}&limit=${state.agentLimit}${filter}`,
                   loaded((body) => { state.summary = body; state.summaryKey = key; }), fresh);
}

// The filter's matches, a page of them, drawn inside their agents' groups.
function loadMatches(fresh = false) {
  const filter = filterQuery();
  if (!filter) { state.matches = null; return Promise.resolve(false); }
  const since = state.windowKey;
  return fetchKind("matches", `/api/streams?since=${since}&limit=${MATCH_PAGE}${filter}`,
                   loaded((body) => { state.matches = { key: since + filter, streams: prepareFleet(body.streams || []), total: body.total || 0 }; }), fresh);
}

// The streams of one expanded agent (or of the agent page's agent).
function loadGroupStreams(probeId, fresh = false) {
  const since = state.windowKey;
  return fetchKind(`streams:${probeId}`, `/api/streams?since=${since}&limit=${GROUP_PAGE}&probe=${encodeURIComponent(probeId)}`,
                   loaded((body) => { state.groupStreams.set(probeId, { since, streams: prepareFleet(body.streams || []), total: body.total || 0 }); }), fresh);
}

// The expanded groups' agents, as shown; a group collapsed drops its streams.
function expandedProbes() {
  const ids = [];
  for (const key of state.expanded) ids.push(key.slice(key.indexOf("/") + 1));
  return ids;
}

function loadOpenStreams(fresh = false) {
  for (const id of [...state.groupStreams.keys()]) {
    if (id !== state.agentId && !expandedProbes().includes(id)) state.groupStreams.delete(id);
  }
  const wanted = new Set(expandedProbes());
  if (state.agentId) wanted.add(state.agentId);
  return Promise.all([loadMatches(fresh), ...[...wanted].map((id) => loadGroupStreams(id, fresh))]);
}

// The problem list (#problems) reads the streams with a problem from the server, a page of them,
// while it is open.
const PROBLEM_PAGE = 1000;
function loadProblemList(fresh = false) {
  if (location.hash !== "#problems") return Promise.resolve(false);
  const since = state.windowKey;
  return fetchKind("problems", `/api/streams?since=${since}&limit=${PROBLEM_PAGE}&problems=1`,
                   loaded((body) => { state.problemFleet = { since, streams: prepareFleet(body.streams || []), total: body.total || 0 }; }), fresh);
}
window.addEventListener("hashchange", () => { if (state.me) loadProblemList(); });

// The agent list feeds the agents table and the offline figure; it changes rarely, so it is read
// on entry, after a change and every 5 minutes rather than with every poll.
function loadProbes(fresh = false) {
  if (!fresh && state.probes && Date.now() - state.probesAt < PROBES_MS) return Promise.resolve(false);
  return fetchKind("probes", "/api/probes", loaded((body) => { state.probes = body.probes || []; state.probesAt = Date.now(); }), fresh);
}

// "actualizar" reads the agent list too.
$("refresh").addEventListener("click", () => { state.probesAt = 0; });

// fresh after a change the user made (another window, an agent added or removed), so that the
// answer shown is asked after it.
function load(fresh = false) {
  return Promise.all([
    loadSummary(fresh),
    loadOpenStreams(fresh),
    loadIncidents(fresh),
    loadProbes(fresh),
    loadStream(fresh),
    loadProblemList(fresh),
  ]);
}

// Called as the overview is drawn: a filter or an expanded group whose data are not in yet (or
// are of another window) are asked for at once.
function wantOpenData() {
  if (!state.me) return;
  const since = state.windowKey;
  const filter = filterQuery();
  if (state.summary && state.summaryKey !== `${since}${filter}&limit=${state.agentLimit}`) loadSummary();
  if (filter && state.matches?.key !== since + filter) loadMatches();
  for (const id of expandedProbes()) {
    if (state.groupStreams.get(id)?.since !== since) loadGroupStreams(id);
  }
  if (state.agentId && state.groupStreams.get(state.agentId)?.since !== since) loadGroupStreams(state.agentId);
}

function loadTrend() {
  if (document.hidden || isPhone()) return Promise.resolve(false);
  return fetchKind("trend", "/api/trend?days=7", (body) => {
    state.trend = body;
    state.trendAt = Date.now();
    if (!state.agentId) { renderFigures(fleetFacts()); renderFleet(); }
  });
}

function startPolling() {
  clearInterval(pollTimer);
  pollTimer = setInterval(pollTick, POLL_MS);
}

function updateAge() {
  const age = $("age");
  if (!state.loadedAt) { age.textContent = ""; return; }
  const seconds = Math.max(0, Math.floor((Date.now() - state.loadedAt) / 1000));
  age.textContent = seconds < 90 ? t("ageS", { n: seconds }) : t("ageM", { n: Math.floor(seconds / 60) });
  age.dataset.band = ageBand(seconds);
}
