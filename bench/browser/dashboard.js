// The dashboard in headless Chromium against a running telvora serve, as one user: the time to
// the first draw of the page, the time from choosing the 30-day window until the page is drawn
// with it, and for each kind of poll at 30 days its bytes on the wire (headers and the body as
// sent, compressed when it was) and its time. Prints a table; never fails on a time.
// Usage: node dashboard.js <base URL> <user> <password> [runs]
import { launchBrowser } from "../../tests/browser/browser.js";

const [url, username, password, runsArg] = process.argv.slice(2);
if (!url || !username || !password) {
  console.error("uso: node dashboard.js <URL> <usuario> <clave> [corridas]");
  process.exit(2);
}
const runs = Math.max(1, Number(runsArg) || 3);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
};
const kindOf = (address) => {
  const { pathname } = new URL(address);
  return pathname.startsWith("/api/") ? pathname.slice(5) : "";
};

// The /api/ requests of the page sent since the last restart() and finished, from Chromium's
// network events: its kind, the address, the bytes on the wire, the body's size once decoded and
// the seconds it took.
async function watchNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const open = new Map();
  const done = [];
  let round = 0;
  done.restart = () => { done.length = 0; round++; };
  cdp.on("Network.requestWillBeSent", ({ requestId, request, timestamp }) => {
    if (kindOf(request.url)) open.set(requestId, { url: request.url, kind: kindOf(request.url), started: timestamp, decoded: 0, round });
  });
  cdp.on("Network.responseReceived", ({ requestId, response }) => {
    const entry = open.get(requestId);
    if (entry) entry.encoding = response.headers["content-encoding"] || response.headers["Content-Encoding"] || "";
  });
  cdp.on("Network.dataReceived", ({ requestId, dataLength }) => {
    const entry = open.get(requestId);
    if (entry) entry.decoded += dataLength;
  });
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength, timestamp }) => {
    const entry = open.get(requestId);
    if (!entry) return;
    open.delete(requestId);
    if (entry.round === round) done.push({ ...entry, wire: encodedDataLength, seconds: timestamp - entry.started });
  });
  cdp.on("Network.loadingFailed", ({ requestId }) => open.delete(requestId));
  return done;
}

// True once the overview is drawn from answers: fleet groups, the incident table, the figures,
// and no read of the page still out (the refresh button is enabled again).
const drawn = () => !!document.querySelector("#fleet .grp") &&
  !!document.querySelector("#incidents table, #incidents .empty") &&
  !document.getElementById("refresh").disabled;

const browser = await launchBrowser();
const results = { first: [], switch30: [], switchReads: {}, polls: {} };
try {
  const login = await browser.context.request.post(url + "/api/login", { data: { username, password } });
  if (login.status() !== 200) throw new Error(`login: ${login.status()} ${await login.text()}`);
  for (let run = 0; run < runs; run++) {
    const page = await browser.context.newPage();
    const network = await watchNetwork(browser.context, page);
    // First draw: milliseconds since the navigation started, read in the page at the first frame
    // that shows everything.
    await page.goto(url + "/", { waitUntil: "commit" });
    const first = await page.waitForFunction(`(${drawn})() && performance.now()`, null, { timeout: 120000, polling: "raf" });
    results.first.push(await first.jsonValue());

    // The trend of the first load is in before the switch, so the switch times only its own reads.
    await page.waitForFunction(() => state.trendAt > 0, null, { timeout: 120000 });
    // The 30-day window, from the click until its answers are drawn.
    network.restart();
    const started = await page.evaluate(() => {
      const at = performance.now();
      document.querySelector("[data-w='720h']").click();
      return at;
    });
    const switched = await page.waitForFunction(`(${drawn})() && document.querySelector("[data-w='720h']").getAttribute("aria-pressed") === "true" && performance.now()`,
                                                null, { timeout: 120000, polling: "raf" });
    results.switch30.push((await switched.jsonValue()) - started);
    for (const entry of network) (results.switchReads[entry.kind] ||= []).push(entry);

    // One poll of each kind at 30 days, as the timers make them (the trend is the same at any window).
    network.restart();
    await page.evaluate(() => Promise.all([load(), loadTrend()]));
    for (const entry of network) {
      (results.polls[entry.kind] ||= []).push(entry);
    }
    await page.close();
  }
} finally {
  await browser.close();
}

const ms = (value) => `${Math.round(value)} ms`;
const kib = (bytes) => (bytes >= 1048576 ? `${(bytes / 1048576).toFixed(2)} MiB` : `${(bytes / 1024).toFixed(1)} KiB`);
console.log(`runs: ${runs} (first run listed apart: the server's first reads after its start)`);
console.log(`${"page".padEnd(34)} ${"first run".padStart(10)} ${"median".padStart(10)}`);
console.log(`${"first draw (24h, after navigation)".padEnd(34)} ${ms(results.first[0]).padStart(10)} ${ms(median(results.first)).padStart(10)}`);
console.log(`${"switch to 30d until drawn".padEnd(34)} ${ms(results.switch30[0]).padStart(10)} ${ms(median(results.switch30)).padStart(10)}`);
for (const [kind, entries] of Object.entries(results.switchReads).sort()) {
  const times = entries.map((entry) => entry.seconds * 1000);
  console.log(`${("  its read of " + kind).padEnd(34)} ${ms(times[0]).padStart(10)} ${ms(median(times)).padStart(10)}`);
}
console.log("");
console.log(`${"poll at 30d".padEnd(50)} ${"wire".padStart(11)} ${"decoded".padStart(11)} ${"encoding".padStart(8)} ${"time".padStart(9)}`);
for (const [kind, entries] of Object.entries(results.polls).sort()) {
  const path = new URL(entries[0].url);
  console.log(`${(path.pathname + path.search).padEnd(50)} ${kib(median(entries.map((e) => e.wire))).padStart(11)} ` +
              `${kib(median(entries.map((e) => e.decoded))).padStart(11)} ${(entries.find((entry) => entry.encoding)?.encoding || "none").padStart(8)} ` +
              `${ms(median(entries.map((e) => e.seconds * 1000))).padStart(9)}`);
}
