// The dashboard against the real server: what administrators and tenant users see, the incident
// cap, polling while visible only, the agent page with its maintenance windows, the new-agent and
// rotation dialogs, the report dialog and leaving.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, beforeEach, describe, test } from "node:test";
import { launchBrowser, login } from "./browser.js";
import { ADMIN, VIEWER, startServer } from "./server.js";

let server, browser, page;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});
beforeEach(async () => {
  await browser.context.clearCookies();
  await page?.close();
  page = await browser.context.newPage();
  await page.goto(server.url + "/login");
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem("tvlang", "es"); });
});

const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.trim()));
const apiJSON = (path) => page.evaluate(async (url) => (await fetch(url)).json(), path);
// Every confirmation the page asks is answered with accept, and its text kept.
function answerDialogs(accept = true) {
  const asked = [];
  page.on("dialog", (dialog) => { asked.push(dialog.message()); accept ? dialog.accept() : dialog.dismiss(); });
  return asked;
}

describe("scope", () => {
  test("an administrator sees every tenant, the client column and the tenant selectors", async () => {
    await login(page, server.url, ADMIN);
    assert.deepEqual((await texts("#fleet .gname b")).sort(), ["acme-norte", "acme-sur", "beta-central"]);
    assert.deepEqual(await texts("#incidents th:first-child"), ["Cliente"]);
    assert.deepEqual(await texts("#agents th:nth-child(2)"), ["Cliente"]);
    assert.ok((await page.$$("[data-act=delete]")).length > 0);

    await page.click("#addAgent");
    assert.equal(await page.isVisible("#agentTenantRow"), true);
    assert.deepEqual(await texts("#agentForm select[name=tenant] option"), ["Acme Media", "Beta TV"]);
    await page.click("#dlgAgent [data-close]");
    await page.click("#menuBtn");
    await page.click("#mReport");
    assert.equal(await page.isVisible("#reportTenantRow"), true);
  });

  test("a tenant user sees only its tenant, without client column, tenant selectors or admin-only actions", async () => {
    await login(page, server.url, VIEWER);
    assert.equal(await page.textContent("#scope"), "Acme Media");
    assert.deepEqual((await texts("#fleet .gname b")).sort(), ["acme-norte", "acme-sur"]);
    assert.equal((await texts("#incidents th")).includes("Cliente"), false);
    assert.equal((await texts("#agents th")).includes("Cliente"), false);
    assert.equal((await page.$$("[data-act=delete], [data-act=rebind]")).length, 0);
    assert.ok((await page.$$("[data-act=revoke]")).length > 0);
    await page.click("#addAgent");
    assert.equal(await page.isVisible("#agentTenantRow"), false);
  });
});

describe("overview", () => {
  test("the summary, figures and fleet groups follow the data", async () => {
    await login(page, server.url, ADMIN);
    assert.equal(await page.textContent("#statusText"), "4 con problemas");
    assert.match(await page.textContent("#figs"), /8 \/ 12/);
    // Groups with a problem first; inside a group the worst streams first.
    assert.deepEqual(await texts("#fleet .gname b"), ["acme-norte", "acme-sur", "beta-central"]);
    // An expanded group's streams come from the server, once asked.
    await page.click("#fleet .ghead >> nth=0");
    await page.waitForSelector("#fleet .streams .badge");
    assert.deepEqual(await texts("#fleet .streams .badge"), ["CAÍDO", "DETENIDO", "DEGRADADO", "SIN DATOS", "RECIBIENDO", "RECIBIENDO"]);
    // The filter matches agent names too and expands the matching groups.
    await page.click("#fleet .ghead >> nth=0");
    await page.fill("#filter", "BETA-central");
    await page.waitForFunction(() => document.querySelectorAll("#fleet .grp").length === 1 &&
                                     document.querySelectorAll("#fleet .streams b").length === 2);
    assert.deepEqual(await texts("#fleet .streams b"), ["Beta Dos", "Beta Señal"]);
    await page.fill("#filter", "");
    await page.click("#onlyProblems");
    await page.waitForFunction(() => document.querySelectorAll("#fleet .streams tbody tr").length === 4);
    // "ver problemas" opens the one table of every stream with a problem.
    await page.click("#seeProblems");
    await page.waitForSelector("#problemsView:not([hidden])");
    await page.waitForFunction(() => document.querySelectorAll("#problemList tbody tr").length === 4);
  });

  test("summary first: the page reads the summary, and the streams of only what is open on screen", async () => {
    const asked = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/api/")) asked.push(url.pathname + url.search);
    });
    const streamsAsked = () => asked.filter((path) => path.startsWith("/api/streams"));
    await login(page, server.url, ADMIN);
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    assert.equal(asked.some((path) => path.startsWith("/api/fleet")), false);
    assert.ok(asked.some((path) => path.startsWith("/api/summary?since=24h")));
    assert.deepEqual(streamsAsked(), [], "every group collapsed: no streams read");

    // Expanding a group reads that agent's streams, and each poll reads them again until it closes.
    const norte = (await apiJSON("/api/probes")).probes.find((probe) => probe.name === "acme-norte");
    await page.click("#fleet .ghead:has(a:text('acme-norte'))");
    await page.waitForSelector("#fleet .grp.open .streams tbody tr");
    assert.deepEqual(streamsAsked(), [`/api/streams?since=24h&limit=1000&probe=${norte.id}`]);
    await page.click("#refresh");
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    assert.equal(streamsAsked().length, 2);
    await page.click("#fleet .ghead:has(a:text('acme-norte'))");
    await page.click("#refresh");
    await page.waitForFunction(() => !document.getElementById("refresh").disabled);
    assert.equal(streamsAsked().length, 2);

    // A filter asks the server for its matches (and the summary of their agents).
    await page.fill("#filter", "Señal");
    await page.waitForFunction(() => document.querySelectorAll("#fleet .streams tbody tr").length > 0);
    assert.ok(streamsAsked().some((path) => path.includes("q=Se%C3%B1al")), streamsAsked().join(" "));
    assert.ok(asked.some((path) => path.startsWith("/api/summary") && path.includes("q=Se%C3%B1al")));
    const matches = (await apiJSON("/api/streams?q=Se%C3%B1al")).total;
    assert.equal((await page.$$("#fleet .streams tbody tr")).length, matches);

    // «solo problemas»: only streams with a problem, from the server; the problem list alike.
    await page.fill("#filter", "");
    await page.click("#onlyProblems");
    await page.waitForFunction(() => [...document.querySelectorAll("#fleet .streams .badge")].length > 0 &&
      ![...document.querySelectorAll("#fleet .streams .badge")].some((badge) => badge.textContent === "RECIBIENDO"));
    assert.ok(streamsAsked().some((path) => path.includes("problems=1")));
    const problems = (await apiJSON("/api/streams?problems=1")).total;
    assert.equal((await page.$$("#fleet .streams tbody tr")).length, problems);
    const before = streamsAsked().length;
    await page.click("#seeProblems");
    await page.waitForSelector("#problemsView:not([hidden])");
    await page.waitForFunction((count) => document.querySelectorAll("#problemList tbody tr").length === count, problems);
    assert.ok(streamsAsked().slice(before).some((path) => path.includes("problems=1")));
    assert.equal(asked.some((path) => path.startsWith("/api/fleet")), false);
  });

  test("more than 100 incidents: 100 rows and the note with the total; 25 on a phone", async () => {
    await login(page, server.url, ADMIN);
    const total = (await apiJSON("/api/incidents?since=24h")).incidents.length;
    assert.ok(total > 100, `fixture has ${total} incidents`);
    assert.equal((await page.$$("#incidents tbody tr")).length, 100);
    assert.equal(await page.textContent("#incNote"), `mostrando las 100 más recientes de ${total} — exportá el CSV para todas`);
    const shares = await texts("#shares .share b");
    assert.ok(shares.length >= 1 && shares.length <= 5 && shares.every((share) => /^\d+%$/.test(share)));

    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForFunction(() => document.querySelectorAll("#incidents tbody tr").length === 25);
    assert.equal(await page.textContent("#incNote"), `mostrando las 25 más recientes de ${total} — exportá el CSV para todas`);
  });

  test("loads every 15 s while visible, stops while hidden and loads at once on return", async (t) => {
    // The fake clock belongs to the whole browser context, so this test has a browser of its own.
    const own = await launchBrowser();
    t.after(() => own.close());
    const page = await own.context.newPage();
    await page.clock.install();
    const calls = { fleet: 0, trend: 0 };
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (path === "/api/summary") calls.fleet++;
      if (path === "/api/trend") calls.trend++;
    });
    await login(page, server.url, ADMIN);
    await page.waitForFunction(() => document.getElementById("age").textContent !== "");
    const settle = () => page.waitForTimeout(300);
    const fleetAfter = async (ms) => { const before = calls.fleet; await page.clock.runFor(ms); await settle(); return calls.fleet - before; };
    assert.equal(await fleetAfter(15000), 1);
    assert.match(await page.textContent("#age"), /^actualizado hace \d+ s$/);

    const setHidden = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
    await setHidden(true);
    const trendBefore = calls.trend;
    assert.equal(await fleetAfter(6 * 60000), 0);
    assert.equal(calls.trend, trendBefore);
    assert.match(await page.textContent("#age"), /^actualizado hace \d+ min$/);

    const beforeReturn = calls.fleet;
    await setHidden(false);
    await settle();
    assert.equal(calls.fleet - beforeReturn, 1);
    assert.equal(calls.trend, trendBefore + 1);
    assert.equal(await fleetAfter(15000), 1);
  });

  test("the language buttons re-render the dashboard", async () => {
    await login(page, server.url, ADMIN);
    await page.click("[data-lang=pt]");
    assert.equal(await page.textContent("#fleetCard h2"), "Frota");
    assert.equal(await page.evaluate(() => localStorage.getItem("tvlang")), "pt");
    assert.match(await page.textContent("#legend"), /FORA DO AR/);
  });
});

describe("agent page", () => {
  test("opens from the fleet, shows its streams, 30 days and maintenance; windows are added, ended and removed", async () => {
    const asked = answerDialogs();
    await login(page, server.url, ADMIN);
    await page.click("#fleet .gname a:text('acme-norte')");
    await page.waitForSelector("#agentView:not([hidden]) h1:text('acme-norte')");
    assert.match(page.url(), /#agent=[0-9a-f-]{36}$/);
    assert.equal(await page.isHidden("#overview"), true);
    assert.equal((await page.$$("#agentStreams tbody tr")).length, 6);
    await page.waitForFunction(() => document.querySelectorAll("#agentStrip .strip i").length === 30 &&
                                     document.querySelector("#agentStrip .strip i.ok"));
    await page.waitForSelector("#maintList .empty");

    const quarter = 15 * 60000;
    const expectedStart = (now) => {
      const at = new Date(Math.ceil((now + 10 * 60000) / quarter) * quarter);
      const pad = (n) => String(n).padStart(2, "0");
      return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}T${pad(at.getHours())}:${pad(at.getMinutes())}`;
    };
    const startValue = await page.inputValue("#maintForm input[name=start]");
    assert.ok([expectedStart(Date.now()), expectedStart(Date.now() - 60000)].includes(startValue), startValue);
    assert.equal(await page.getAttribute("#maintForm input[name=note]", "maxlength"), "200");
    assert.deepEqual(await page.$$eval("#maintForm select option", (options) => options.map((option) => option.value)),
                     ["30", "60", "120", "240", "480", "1440"]);

    // A scheduled window, then one running from now.
    await page.fill("#maintForm input[name=note]", "cambio de encoder");
    await page.click("#maintForm [type=submit]");
    await page.waitForSelector("#maintList td:has-text('cambio de encoder')");
    const nowLocal = await page.evaluate(() => {
      const d = new Date();
      const pad = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
    });
    await page.fill("#maintForm input[name=start]", nowLocal);
    await page.selectOption("#maintForm select", "30");
    await page.fill("#maintForm input[name=note]", "ahora");
    await page.click("#maintForm [type=submit]");
    await page.waitForSelector("#maintList td:has-text('ahora')");
    assert.deepEqual(await texts("#maintList [data-maint]"), ["terminar", "quitar"]);

    await page.click("#maintList [data-phase=running]");
    await page.waitForSelector("#maintList .tag:text('terminada')");
    await page.click("#maintList [data-phase=scheduled]");
    await page.waitForFunction(() => !document.querySelector("#maintList [data-maint]"));
    assert.equal((await page.$$("#maintList tbody tr")).length, 1);
    assert.deepEqual(asked, ["¿Terminar la ventana ahora?", "¿Quitar la ventana programada?"]);

    // A window in the past is refused with the server's text.
    await page.fill("#maintForm input[name=start]", "2020-01-01T10:00");
    await page.click("#maintForm [type=submit]");
    await page.waitForSelector("#maintErr:has-text('no puede empezar en el pasado')");

    await page.click("#back");
    await page.waitForSelector("#overview:not([hidden])");
    assert.equal(new URL(page.url()).hash, "");
  });
});

describe("agent dialogs", () => {
  test("new agent: name required, command copied or downloaded once, warning on an early close", async () => {
    const asked = answerDialogs(false);
    await login(page, server.url, ADMIN);
    await page.click("#addAgent");
    await page.click("#agentForm [type=submit]");
    assert.equal(await page.textContent("#agentErr"), "Nombre del agente");

    await page.fill("#agentForm input[name=name]", "nuevo de Beta");
    await page.selectOption("#agentForm select[name=tenant]", { label: "Beta TV" });
    await page.click("#agentForm [type=submit]");
    await page.waitForSelector("#agentResult:not([hidden])");
    const command = await page.inputValue("#agentCmd");
    assert.match(command, /^curl -fsSL \S+ \| sudo sh -s -- --enroll [0-9a-f]{64} --name 'nuevo de Beta'$/);

    await page.click("#agentResult [data-close]");
    assert.deepEqual(asked, ["Todavía no copiaste ni descargaste el comando, y no se vuelve a mostrar. ¿Cerrar igual?"]);
    assert.equal(await page.isVisible("#dlgAgent"), true);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#downloadCmd")]);
    assert.equal(download.suggestedFilename(), "instalar-agente.sh");
    assert.equal(readFileSync(await download.path(), "utf8"), command + "\n");
    await page.click("#agentResult [data-close]");
    assert.equal(asked.length, 1);
    assert.equal(await page.isVisible("#dlgAgent"), false);
    await page.waitForSelector("#agents td:has-text('nuevo de Beta')");

    // The copy button counts as keeping the command too.
    await page.click("#addAgent");
    await page.fill("#agentForm input[name=name]", "otro");
    await page.click("#agentForm [type=submit]");
    await page.waitForSelector("#agentResult:not([hidden])");
    await page.click("#copyCmd");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.inputValue("#agentCmd"));
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#dlgAgent"), false);
    assert.equal(asked.length, 1);
  });

  test("an enrolment error shows the server's text", async () => {
    await login(page, server.url, ADMIN);
    await page.click("#addAgent");
    await page.fill("#agentForm input[name=name]", "sin tenant");
    await page.$eval("#agentForm select[name=tenant]", (select) => { select.innerHTML = '<option value=""></option>'; });
    await page.click("#agentForm [type=submit]");
    await page.waitForSelector("#agentErr:text('elegí un tenant')");
  });

  test("rotating shows the new command under «Token rotado»; revoking marks the agent", async () => {
    const asked = answerDialogs();
    await login(page, server.url, ADMIN);
    const row = page.locator("#agents tr", { has: page.locator("a:text-is('acme-sur')") });
    await row.locator("[data-act=rotate]").click();
    await page.waitForSelector("#dlgAgent[open] #agentResult:not([hidden])");
    assert.equal(await page.textContent("#agentDlgTitle"), "Token rotado");
    assert.match(await page.inputValue("#agentCmd"), /--enroll [0-9a-f]{64} --name 'acme-sur'$/);
    await page.click("#downloadCmd");
    await page.click("#agentResult [data-close]");

    await row.locator("[data-act=revoke]").click();
    await row.locator(".tag:text('revocado')").waitFor();
    assert.equal(asked.length, 2);
    assert.match(asked[0], /Rotar el token de «acme-sur»/);
  });
});

describe("management menu", () => {
  test("the SLA report opens in a new tab with month, language and tenant; CSV follows the window", async () => {
    await login(page, server.url, ADMIN);
    await page.click("[data-w='168h']");
    await page.click("#menuBtn");
    assert.equal(await page.getAttribute("#mCsv", "href"), "/api/report.csv?since=168h");
    assert.equal(await page.isHidden("#mNotify"), (await page.evaluate(async () => (await fetch("/api/notify")).status)) !== 200);
    // This server has no Telegram bot of its own: no account to link.
    assert.equal((await apiJSON("/api/telegram")).enabled, false);
    assert.equal(await page.isHidden("#mTelegram"), true);
    await page.click("#mReport");
    await page.selectOption("#reportForm select[name=tenant]", "Beta TV");
    const now = new Date();
    const month = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}`;
    assert.equal(await page.inputValue("#reportForm input[name=month]"), month);
    const [report] = await Promise.all([browser.context.waitForEvent("page"), page.click("#reportForm [type=submit]")]);
    assert.equal(report.url(), `${server.url}/report?month=${month}&lang=es&tenant=Beta%20TV`);
    await report.close();
  });

  test("salir ends the session and goes to the login page", async () => {
    await login(page, server.url, ADMIN);
    await Promise.all([page.waitForURL(server.url + "/login"), page.click("#logout")]);
    assert.equal(await page.evaluate(async () => (await fetch("/api/me")).status), 401);
    await page.goto(server.url + "/");
    assert.equal(page.url(), server.url + "/login");
  });
});
