// The dashboard asks for what it shows and never piles requests up: the incident list comes as a
// page of 100 rows (25 on a phone) with the figures of the whole window beside it, which the page
// draws from; a poll waits while the previous one of its kind is out, however slow the server; and
// after a change of window the older answers never land over the newer ones.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { PHONE, launchBrowser, login } from "./browser.js";
import { ADMIN, startServer } from "./server.js";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const KINDS = ["summary", "incidents", "probes", "trend"];
const kindOf = (request) => {
  const { pathname } = new URL(request.url());
  return pathname.startsWith("/api/") ? pathname.slice(5) : "";
};

async function freshPage(context) {
  const page = await context.newPage();
  await page.goto(server.url + "/login");
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem("tvlang", "es"); });
  return page;
}

// The /api/incidents requests of a page, as asked.
function incidentRequests(page) {
  const asked = [];
  page.on("request", (request) => { if (kindOf(request) === "incidents") asked.push(new URL(request.url()).searchParams); });
  return asked;
}

describe("incident page", () => {
  const cases = [
    { name: "a desktop", viewport: null, limit: "100" },
    { name: "a 390 px phone", viewport: { width: 390, height: 844 }, limit: "25" },
    { name: "a 360 px phone (touch, dense screen)", phone: true, limit: "25" },
  ];
  for (const { name, viewport, phone, limit } of cases) {
    test(`${name} asks for ${limit} rows`, async (t) => {
      let context = browser.context;
      if (phone) {
        const own = await launchBrowser(PHONE);
        t.after(() => own.close());
        context = own.context;
      }
      const page = await freshPage(context);
      t.after(() => page.close());
      if (viewport) await page.setViewportSize(viewport);
      const asked = incidentRequests(page);
      await login(page, server.url, ADMIN);
      await page.click("[data-w='168h']");
      await page.waitForFunction(() => document.querySelector("[data-w='168h']").getAttribute("aria-pressed") === "true");
      await page.waitForFunction((count) => document.querySelectorAll("#incidents tbody tr").length === count, Number(limit));
      await page.waitForFunction(() => !document.getElementById("refresh").disabled);
      assert.ok(asked.length >= 2, `${asked.length} requests`);
      assert.deepEqual(asked.map((params) => params.get("limit")), asked.map(() => limit));
      assert.deepEqual([...new Set(asked.map((params) => params.get("since")))], ["24h", "168h"]);
    });
  }

  test("a wide screen after a phone one asks for 100 rows again", async (t) => {
    const page = await freshPage(browser.context);
    t.after(() => page.close());
    await page.setViewportSize({ width: 390, height: 844 });
    const asked = incidentRequests(page);
    await login(page, server.url, ADMIN);
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.waitForFunction(() => document.querySelectorAll("#incidents tbody tr").length === 100);
    assert.deepEqual(asked.map((params) => params.get("limit")), ["25", "100"]);
  });

  test("counts, shares and open categories come from the answer's figures, not from its rows", async (t) => {
    const page = await freshPage(browser.context);
    t.after(() => page.close());
    const probes = (await (await fetch(server.url + "/api/probes", { headers: { Cookie: await sessionCookie() } })).json()).probes;
    const norte = probes.find((probe) => probe.name === "acme-norte").id;
    const row = (source, category, closed) => ({
      tenant: "Acme Media", probe: "acme-norte", probe_id: norte, source, name: source, cause: "DOWN", outage: true,
      category, detail: "", opened_at: new Date(Date.now() - 7200000).toISOString(),
      ...(closed ? { closed_at: new Date(Date.now() - 3600000).toISOString() } : {}),
    });
    // Three rows, all of one category; the figures of the window say otherwise, and they win.
    const answer = {
      incidents: [row("src-02", "source_cut", true), row("src-04", "source_cut", true), row("src-06", "source_cut", true)],
      total: 4321,
      categories: [{ category: "pcr_timing", count: 4000, seconds: 7500 }, { category: "srt_link", count: 321, seconds: 2500 }],
      open: [row("src-03", "crc", false)],
      by_probe: { [norte]: 1234 },
    };
    const asked = [];
    await page.route("**/api/incidents?*", (route) => {
      asked.push(new URL(route.request().url()).searchParams);
      return route.fulfill({ json: answer });
    });
    await login(page, server.url, ADMIN);
    await page.waitForSelector("#incNote");
    assert.equal(await page.textContent("#incHint"), "4321 en la ventana");
    assert.equal(await page.textContent("#incNote"), "mostrando las 3 más recientes de 4321 — exportá el CSV para todas");
    assert.deepEqual(await page.$$eval("#shares .share", (nodes) => nodes.map((node) => node.textContent)),
                     ["75%timing de PCR (transcoder)", "25%enlace SRT (pérdida)"]);
    assert.equal((await page.$$("#incidents tbody tr")).length, 3);
    // The stream's open incident comes from the list of open ones, whatever the rows hold.
    await page.click("#fleet .ghead:has(a:text('acme-norte'))");
    await page.waitForSelector("#fleet .grp.open .streams tbody tr");
    const category = (source) => page.$eval(`#fleet .streams tr:has(.mono:text-matches('^${source}')) .c-cat`, (cell) => cell.textContent);
    assert.equal(await category("src-03"), "CRC / corrupción");
    assert.equal(await category("src-02"), "");

    // The agent page asks for the agent's own page and counts from its figures.
    await page.click("#fleet .gname a:text('acme-norte')");
    await page.waitForSelector("#agentView:not([hidden]) h1:text('acme-norte')");
    await page.waitForFunction(() => /1234/.test(document.getElementById("agentIncHint").textContent));
    assert.match(await page.textContent("#agentFigs"), /Incidentes en la ventana1234/);
    assert.equal(await page.textContent("#agentIncidents .note"), "mostrando las 3 más recientes de 1234 — exportá el CSV para todas");
    const agentAsk = asked.find((params) => params.has("probe"));
    assert.deepEqual([agentAsk.get("probe"), agentAsk.get("limit")], [norte, "100"]);
  });
});

// A session of the administrator for requests made outside the browser.
async function sessionCookie() {
  const answer = await fetch(server.url + "/api/login", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(ADMIN), redirect: "manual",
  });
  return answer.headers.getSetCookie().map((cookie) => cookie.split(";")[0]).join("; ");
}

describe("slow answers", () => {
  test("a poll never starts while the previous one of its kind is out", async (t) => {
    // The fake clock belongs to the whole browser context, so this test has a browser of its own.
    const own = await launchBrowser();
    t.after(() => own.close());
    const page = await own.context.newPage();
    await page.clock.install();
    // Requests of each kind asked while answers are held, and the most out at once.
    const out = Object.fromEntries(KINDS.map((kind) => [kind, 0]));
    const most = { ...out }, asked = { ...out };
    const track = (delta) => (request) => {
      const kind = kindOf(request);
      if (!(kind in out)) return;
      out[kind] += delta;
      most[kind] = Math.max(most[kind], out[kind]);
      if (delta > 0) asked[kind]++;
    };
    page.on("request", track(1));
    page.on("requestfinished", track(-1));
    page.on("requestfailed", track(-1));
    let release = null;
    let held = Promise.resolve();
    await page.route(/\/api\/(summary|incidents|probes|trend)\b/, async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    await login(page, server.url, ADMIN);
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    await page.waitForTimeout(500);
    const counted = () => ({ ...asked });

    // From here every answer waits: the server is busy for minutes.
    held = new Promise((resolve) => { release = resolve; });
    for (const kind of KINDS) { asked[kind] = 0; most[kind] = out[kind]; }
    // Polls every 15 s for 6 minutes, the 5-minute trend included, and a return to the page.
    for (let step = 0; step < 24; step++) await page.clock.runFor(15000);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.waitForTimeout(500);
    assert.deepEqual(counted(), { summary: 1, incidents: 1, probes: 1, trend: 1 });
    assert.deepEqual(most, { summary: 1, incidents: 1, probes: 1, trend: 1 });
    assert.equal(await page.isDisabled("#refresh"), true);

    // Once the answers are in, the polls go on.
    release();
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    await page.clock.runFor(15000);
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    const after = counted();
    // The agent list, read every 5 minutes, was last read as the answers came in.
    assert.deepEqual([after.summary, after.incidents, after.probes], [2, 2, 1]);
    assert.deepEqual(most, { summary: 1, incidents: 1, probes: 1, trend: 1 });
  });

  test("after a change of window a late answer of the old one never lands", async (t) => {
    const page = await freshPage(browser.context);
    t.after(() => page.close());
    await login(page, server.url, ADMIN);
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    const total = (await page.textContent("#incHint")).split(" ")[0];

    // The 24-hour reads now hang, and answer at last with figures that would show if they landed.
    let release = null;
    const held = new Promise((resolve) => { release = resolve; });
    const late = [];
    await page.route(/\/api\/(summary|incidents)\?since=24h/, async (route) => {
      await held;
      const stale = route.request().url().includes("incidents")
        ? { incidents: [], total: 99999, categories: [], open: [], by_probe: {} }
        : { agents: [], agents_total: 0, tenants: [], totals: { streams: 0, agents: 0, states: {} } };
      late.push(await route.fulfill({ json: stale }).then(() => "answered", () => "abandoned"));
    });
    await page.click("#refresh");
    await page.waitForFunction(() => document.getElementById("refresh").disabled);
    const asked = incidentRequests(page);
    await page.click("[data-w='720h']");
    await page.waitForFunction(() => /^\d+ en la ventana$/.test(document.getElementById("incHint").textContent) &&
                                     !document.getElementById("refresh").disabled);
    assert.deepEqual(asked.map((params) => params.get("since")), ["720h"]);
    const drawn = await page.textContent("#incHint");
    assert.notEqual(drawn, "99999 en la ventana");
    assert.ok(Number(drawn.split(" ")[0]) >= Number(total), `${drawn} after ${total} in 24 h`);

    release();
    for (let waited = 0; late.length < 2 && waited < 10000; waited += 100) await new Promise((resolve) => setTimeout(resolve, 100));
    await page.waitForTimeout(500);
    assert.equal(await page.textContent("#incHint"), drawn);
    assert.ok((await page.$$("#fleet .grp")).length > 0);
  });
});
