/* ---------- loading ---------- */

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

// fresh after a change the user made (another window, an agent added or removed), so that the
// answer shown is asked after it.
function load(fresh = false) {
  const since = state.windowKey;
  return Promise.all([
    fetchKind("fleet", `/api/fleet?since=${since}`, loaded((body) => { state.fleet = prepareFleet(body.fleet || []); }), fresh),
    loadIncidents(fresh),
    fetchKind("probes", "/api/probes", loaded((body) => { state.probes = body.probes || []; }), fresh),
    loadStream(fresh),
  ]);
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

