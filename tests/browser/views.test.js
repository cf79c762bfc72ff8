// The dashboard never shows stale data as current: when the server stops answering it says since
// when and marks the figures, asks again with back-off and drops the banner once answers come
// back; an ended session sends it to the login, which brings it back to the same view. A stream
// has a page of its own, drawn from its read.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, login } from "./browser.js";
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

async function freshPage(t) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await page.goto(server.url + "/login");
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem("tvlang", "es"); });
  await login(page, server.url, ADMIN);
  return page;
}

describe("connection to the server", () => {
  test("a server out of reach shows the banner and stale marks until an answer comes", async (t) => {
    const page = await freshPage(t);
    const fleet = await page.evaluate(async () => (await (await fetch("/api/fleet?since=24h")).json()).fleet);
    const problems = fleet.filter((stream) => stream.health !== "RECEIVING" || stream.stale).length;
    assert.ok(problems > 0);
    assert.equal(await page.title(), `(${problems}) telvora`);
    assert.equal(await page.isVisible("#offline"), false);

    // What a browser sees of a stopped server: every connection refused.
    await page.route("**/api/**", (route) => route.abort("connectionrefused"));
    await page.click("#refresh");
    await page.waitForSelector("#offline", { state: "visible" });
    const banner = await page.textContent("#offline");
    assert.match(banner, /^Sin conexión con el central desde \d\d:\d\d:\d\d — los datos son de \d\d:\d\d:\d\d$/);
    assert.ok(await page.evaluate(() => document.body.classList.contains("offline")));
    assert.equal(await page.isVisible("#status .stalemark"), true);
    // The data on screen stay, marked, and the age text shows its age by colour as well.
    assert.equal(await page.textContent("#statusText"), `${problems} con problemas`);
    const bands = await page.evaluate(() => [45, 150].map((seconds) => {
      state.loadedAt = Date.now() - seconds * 1000;
      updateAge();
      return document.getElementById("age").dataset.band;
    }));
    assert.deepEqual(bands, ["warn", "bad"]);

    // The back-off asks again within seconds; the first answer ends the banner.
    await page.unroute("**/api/**");
    await page.waitForSelector("#offline", { state: "hidden", timeout: 10000 });
    assert.ok(await page.evaluate(() => !document.body.classList.contains("offline")));
    assert.equal(await page.isVisible("#status .stalemark"), false);
    assert.equal(await page.getAttribute("#age", "data-band"), "");
  });

  test("an ended session goes to the login and comes back to the same view", async (t) => {
    const page = await freshPage(t);
    const id = await page.evaluate(() => state.probes[0].id);
    await page.evaluate((id) => { location.hash = `#agent=${encodeURIComponent(id)}`; }, id);
    await page.waitForSelector("#agentView:not([hidden]) h1");
    const view = new URL(page.url());

    // A restart, a logout elsewhere or an expiry: the server no longer knows the cookie.
    await browser.context.clearCookies();
    await Promise.all([page.waitForURL(/\/login\?next=/), page.click("#refresh")]);
    assert.equal(new URL(page.url()).searchParams.get("next"), view.pathname + view.hash);
    await page.fill("input[name=username]", ADMIN.username);
    await page.fill("input[name=password]", ADMIN.password);
    await Promise.all([page.waitForURL(view.href), page.click("button[type=submit]")]);
    await page.waitForSelector("#agentView:not([hidden]) h1");
    assert.equal(await page.isVisible("#overview"), false);
  });

  test("the login follows only paths of its own site back", async (t) => {
    const page = await browser.context.newPage();
    t.after(() => page.close());
    for (const next of ["//example.com/", "https://example.com/", "/\\example.com"]) {
      await page.goto(`${server.url}/login?next=${encodeURIComponent(next)}`);
      await page.fill("input[name=username]", ADMIN.username);
      await page.fill("input[name=password]", ADMIN.password);
      await Promise.all([page.waitForURL(server.url + "/"), page.click("button[type=submit]")]);
    }
  });
});

describe("stream page", () => {
  test("a stream row opens its page, whose bands and figures are those of its read", async (t) => {
    const page = await freshPage(t);
    await page.fill("#filter", "Noticias 24");
    await page.click("#fleet .streams a.link:text('Noticias 24')");
    await page.waitForSelector("#streamView:not([hidden]) #streamFigs .fig");
    const { probe, source } = await page.evaluate(() => state.stream);
    assert.match(page.url(), new RegExp(`#stream=${probe}/${source}$`));
    const api = await page.evaluate(async ({ probe, source }) =>
      (await fetch(`/api/stream?probe=${probe}&source=${source}&since=24h`)).json(), { probe, source });

    // The bands follow the read's changes: the state in force at the start, then each change.
    const want = [];
    for (const change of api.changes) {
      const key = change.kind === "stop" || change.kind === "remove" ? "OFF" : change.state;
      if (want[want.length - 1] !== key) want.push(key);
    }
    const bands = await page.$$eval("#timeline .tl-bands i", (nodes) =>
      nodes.map((node) => ({ state: node.dataset.state, width: parseFloat(node.style.width) })));
    assert.deepEqual(bands.map((band) => band.state), want);
    assert.deepEqual(want, ["RECEIVING", "DOWN"]);
    // Down for the last two hours of the day.
    assert.ok(Math.abs(bands[1].width - 100 * 2 / 24) < 0.5, `${bands[1].width}%`);
    assert.equal(await page.textContent("#streamFigs .fig >> nth=0 >> .value"), (api.stream.uptime_ratio * 100).toFixed(2) + "%");
    assert.equal(await page.textContent("#streamHead h1"), "Noticias 24");
    assert.match(await page.textContent("#streamHead"), /así desde hace 2 h \d+ min/);
    assert.equal(await page.locator("#streamIncidents tbody tr").count(), api.incidents.length);

    await page.click("#streamView [data-back]");
    await page.waitForSelector("#overview:not([hidden])");
    assert.equal(new URL(page.url()).hash, "");
  });
});

describe("problem list", () => {
  test("one table sorted as asked, with the window, filter and sort in the address", async (t) => {
    const page = await freshPage(t);
    await page.goto(server.url + "/?w=168h&sort=avail#problems");
    await page.waitForSelector("#problemList tbody tr");
    assert.equal(await page.getAttribute("[data-w='168h']", "aria-pressed"), "true");
    assert.equal(await page.textContent("#problemsView h1"), "Problemas");
    const avail = async () => (await page.$$eval("#problemList tbody .c-avail", (cells) => cells.map((cell) => parseFloat(cell.textContent))));
    const rising = await avail();
    assert.equal(rising.length, 4);
    assert.deepEqual(rising, [...rising].sort((a, b) => a - b));
    assert.equal(await page.getAttribute("#problemList th.c-avail", "aria-sort"), "ascending");

    // Worst first by default; the time in trouble longest first, then shortest on a second click.
    await page.click("#problemList [data-sort=severity]");
    assert.deepEqual(await page.$$eval("#problemList tbody .badge", (cells) => cells.map((cell) => cell.textContent)),
                     ["CAÍDO", "DETENIDO", "DEGRADADO", "SIN DATOS"]);
    await page.click("#problemList [data-sort=time]");
    assert.equal(new URL(page.url()).search, "?w=168h&sort=time&dir=desc");
    await page.click("#problemList [data-sort=time]");
    const names = () => page.$$eval("#problemList tbody .c-name b", (cells) => cells.map((cell) => cell.textContent));
    assert.deepEqual(await names(), ["Deportes HD", "Noticias 24", "Radio Uno", "Música"]);  // no start known last

    // Shortcuts: "/" searches, a number picks the window; all of it survives a reload.
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "pfilter");
    await page.keyboard.type("radio");
    await page.waitForFunction(() => document.querySelectorAll("#problemList tbody tr").length === 1);
    await page.locator("#pfilter").blur();
    await page.keyboard.press("3");
    await page.waitForFunction(() => new URLSearchParams(location.search).get("w") === "720h");
    const address = new URL(page.url());
    assert.equal(address.hash, "#problems");
    assert.deepEqual(Object.fromEntries(address.searchParams), { w: "720h", q: "radio", sort: "time", dir: "asc" });
    await page.reload();
    await page.waitForSelector("#problemList tbody tr");
    assert.deepEqual(await names(), ["Radio Uno"]);
    assert.equal(await page.getAttribute("#problemList th.c-dur", "aria-sort"), "ascending");
    assert.equal(await page.getAttribute("[data-w='720h']", "aria-pressed"), "true");

    // The skip link is the first stop of the keyboard and lands on the view's heading.
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "skip");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Problemas");
  });
});
