/* ---------- start ---------- */

async function start() {
  readAddress();
  applyStatic();
  // Empty cards at once, so the page keeps its shape when the data arrive.
  renderOverview();
  let answer;
  try { answer = await fetch("/api/me", { headers: { Accept: "application/json" } }); } catch { answer = null; }
  // No answer at all is a server out of reach, not a session to renew: ask again until it answers.
  if (!answer) { loadFailedAtStart(); return; }
  if (answer.status !== 200) { toLogin(); return; }
  loadSucceeded();
  state.me = await answer.json();
  state.admin = state.me.role === "admin";
  applyStatic();
  await Promise.allSettled([
    state.admin ? getJSON("/api/tenants").then((body) => { state.tenants = body.tenants || []; }) : null,
    fetch("/api/notify").then((res) => { $("mNotify").hidden = res.status !== 200; }),
    getJSON("/api/telegram").then((body) => { $("mTelegram").hidden = body.enabled !== true; }),
  ]);
  route();
  load();
  if (!document.hidden) startPolling();
  loadTrend();
  setInterval(loadTrend, TREND_MS);
  setInterval(updateAge, AGE_MS);
}
start();
