/* ---------- connection to the server ---------- */

// Data that stopped coming must never pass for current: after a failed load the page says since
// when it has had no answer and how old its data are, greys the figures out and keeps asking,
// ever less often, until an answer comes. A session that ended (a restart, a logout elsewhere,
// expiry) answers 401 to every call: the browser goes to the login, which brings it back here.
const RETRY_FIRST_MS = 2000, RETRY_MAX_MS = 60000;
const AGE_WARN_S = 45, AGE_BAD_S = 120;
const link = { failingSince: 0, retryMs: 0, retryTimer: 0, leaving: false };

function toLogin() {
  if (link.leaving) return;
  link.leaving = true;
  const here = location.pathname + location.search + location.hash;
  location.href = here === "/" ? "/login" : `/login?next=${encodeURIComponent(here)}`;
}

// Every call of the page passes here, whoever makes it, so a 401 on any of them ends the view.
const fetchFromBrowser = window.fetch.bind(window);
window.fetch = async (resource, init) => {
  const answer = await fetchFromBrowser(resource, init);
  if (answer.status === 401 && String(resource).startsWith("/api/")) toLogin();
  return answer;
};

const clockText = (ms) => {
  const at = new Date(ms);
  return `${pad2(at.getHours())}:${pad2(at.getMinutes())}:${pad2(at.getSeconds())}`;
};

function renderLink() {
  const offline = link.failingSince > 0;
  document.body.classList.toggle("offline", offline);
  const banner = $("offline");
  banner.hidden = !offline;
  if (offline) {
    banner.querySelector("span").textContent = state.loadedAt
      ? t("offlineSince", { since: clockText(link.failingSince), at: clockText(state.loadedAt) })
      : t("offlineNever", { since: clockText(link.failingSince) });
  }
}

function loadSucceeded() {
  clearTimeout(link.retryTimer);
  link.retryTimer = 0;
  link.retryMs = 0;
  if (!link.failingSince) return;
  link.failingSince = 0;
  renderLink();
}

// A load failed for want of an answer (or a failed one): marks the data stale and asks again
// after a delay that doubles up to a minute.
function loadFailed() {
  if (link.leaving) return;
  if (!link.failingSince) link.failingSince = Date.now();
  renderLink();
  updateAge();
  if (link.retryTimer || document.hidden) return;
  link.retryMs = Math.min(RETRY_MAX_MS, link.retryMs ? link.retryMs * 2 : RETRY_FIRST_MS);
  link.retryTimer = setTimeout(() => {
    link.retryTimer = 0;
    load();
  }, link.retryMs);
}

// The start-up call went unanswered: the page starts again after the back-off.
function loadFailedAtStart() {
  if (!link.failingSince) link.failingSince = Date.now();
  renderLink();
  link.retryMs = Math.min(RETRY_MAX_MS, link.retryMs ? link.retryMs * 2 : RETRY_FIRST_MS);
  setTimeout(start, link.retryMs);
}

// While the server does not answer the back-off asks; the regular poll waits for it.
function pollTick() {
  if (!link.failingSince) load();
}

// The age of the data on screen: amber once a few polls went by without an answer, red later.
function ageBand(seconds) {
  return seconds >= AGE_BAD_S ? "bad" : seconds >= AGE_WARN_S ? "warn" : "";
}

// The streams with a problem, as the summary counts them, also in the tab's title.
function renderTitle() {
  const totals = state.summary?.totals;
  const problems = totals ? totals.streams - (totals.states?.RECEIVING || 0) : 0;
  const title = problems ? `(${problems}) telvora` : "telvora";
  if (document.title !== title) document.title = title;
}
