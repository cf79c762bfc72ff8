// The pages on phones as Chromium emulates them (touch, 360 and 390 px wide) with a fleet whose
// agents send values that never wrap: nothing makes a page wider than the screen, a value cut
// with an ellipsis is whole in its title and on a tap, and counted words agree with their numbers.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { PHONE, addChannel, chooseLanguage, openNewAgent, eachTelegramView, launchBrowser, login, openChannelsWithTrouble, overflow, routeTelegram } from "./browser.js";
import { ADMIN, startServer } from "./server.js";

const LONG_AGENT = "gamma-encoder-rack07-sala-de-control-principal-edificio-norte";
const LONG_TENANT = "Gamma Broadcasting Internacional de Señales Satelitales S.A.";

let server, browser, page;
before(async () => {
  server = await startServer({ longValues: true });
  browser = await launchBrowser(PHONE);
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

async function assertFits(what) {
  const { excess, width, outside } = await overflow(page);
  assert.ok(excess <= 0, `${what}: ${excess} px too wide on a ${width} px screen (${outside.join(", ")})`);
}
const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.trim()));
const openAgentPage = async (name) => {
  await page.click(`#agents a.link:text-is('${name}')`);
  await page.waitForSelector(`#agentView:not([hidden]) h1:text-is('${name}')`);
};

describe("nothing is wider than the phone", () => {
  for (const width of [360, 390]) {
    test(`${width} px: login and privacy pages, dashboard, agent page and every dialog`, async () => {
      page.on("dialog", (dialog) => dialog.accept());
      await page.setViewportSize({ width, height: 780 });
      await page.reload();
      await page.fill("input[name=username]", "admin");
      await page.fill("input[name=password]", "equivocada");
      await page.click("button[type=submit]");
      await page.waitForSelector("#error:has-text('credenciales inválidas')");
      await assertFits("login page");
      await page.goto(server.url + "/privacidad");
      await assertFits("privacy page");

      await routeTelegram(page);
      await login(page, server.url, ADMIN);
      // Every agent name has a hyphen: the filter opens every group.
      await page.fill("#filter", "-");
      await page.waitForFunction(() => document.querySelectorAll("#fleet .grp.open").length === 4);
      await assertFits("dashboard");

      await openAgentPage(LONG_AGENT);
      await page.waitForSelector("#maintList > *");
      await assertFits("agent page");
      await page.fill("#maintForm input[name=note]", "x".repeat(200));
      await page.click("#maintForm [type=submit]");
      await page.waitForSelector("#maintList .c-note");
      await assertFits("agent page with a long maintenance note");
      await page.click("#back");

      await openNewAgent(page);
      await page.selectOption("#agentForm select[name=tenant]", { label: LONG_TENANT });
      await assertFits("new-agent dialog");
      await page.fill("#agentForm input[name=name]", "y".repeat(120));
      await page.click("#agentForm [type=submit]");
      await page.waitForSelector("#agentResult:not([hidden])");
      await assertFits("install command");
      await page.click("#agentResult [data-close]");

      await page.click("#menuBtn");
      await page.click("#mReport");
      await page.selectOption("#reportForm select[name=tenant]", LONG_TENANT);
      await assertFits("report dialog");
      await page.click("#dlgReport [data-close]");
      await page.goto(server.url + "/report?lang=es&tenant=" + encodeURIComponent(LONG_TENANT));
      await page.waitForSelector("main table");
      await assertFits("SLA report");
      await page.goto(server.url + "/");
      await page.waitForSelector("#fleet .grp");

      if (width === 360) await addChannel(page, { tenant: LONG_TENANT, target: "-1001234567890", label: "N".repeat(80) });
      await openChannelsWithTrouble(page, server.bot, { description: "Bad Request: " + "x".repeat(180),
                                                       chatTitle: "GuardiaTécnicaDelCentroDeOperacionesDeRedNorte".repeat(2) });
      await page.selectOption("#notifyForm select[name=tenant]", { label: LONG_TENANT });
      await assertFits("alert channels dialog");
      await page.click("#dlgNotify [data-close]");
      await eachTelegramView(page, assertFits);
    });
  }
});

describe("long values", () => {
  test("a cut identifier is whole in its title and on a tap; names and unknown categories wrap", async () => {
    await login(page, server.url, ADMIN);
    await page.fill("#filter", "gamma");
    const source = page.locator("#fleet .c-name .clip", { hasText: "srt://[2001:db8" });
    await source.hover();
    const whole = await source.getAttribute("title");
    assert.match(whole, /^srt:\/\/\[2001:db8:85a3::8a2e:370:7334\]:9000\?streamid=.*latency=2000 · srt:\/\//);
    const cut = () => source.evaluate((node) => node.scrollWidth > node.clientWidth);
    assert.equal(await cut(), true);
    await source.tap();
    assert.equal(await cut(), false);
    assert.equal(await source.evaluate((node) => node.getBoundingClientRect().right <= document.documentElement.clientWidth), true);
    await source.tap();
    assert.equal(await cut(), true);
    assert.deepEqual(await texts("#fleet .catl"), ["upstream_transcoder_license_expired_on_primary_node",
                                                   "audio_loudness_out_of_range_ebu_r128_short_term"]);

    const version = "v2026.03.12.9f8e7d6c5b4a39281706f5e4d3c2b1a098765432-dirty+build.20260312T101500Z";
    const row = page.locator("#agents tr", { has: page.locator(`a:text-is('${LONG_AGENT}')`) });
    await row.locator(".c-ver .clip").hover();
    assert.equal(await row.locator(".c-ver .clip").getAttribute("title"), version);
    await row.locator(".c-ver .clip").tap();
    assert.equal(await row.locator(".c-ver .clip").evaluate((node) => node.scrollWidth <= node.clientWidth), true);

    await openAgentPage(LONG_AGENT);
    await page.hover("#agentHead .tag.mono");
    assert.equal(await page.getAttribute("#agentHead .tag.mono", "title"), version);
    await assertFits("agent page with a tapped version");
  });
});

describe("counted words", () => {
  test("every language has every text, and every counted word in both forms", async () => {
    await login(page, server.url, ADMIN);
    const problems = await page.evaluate(() => {
      const found = [];
      const keys = Object.keys(TEXTS.es).sort().join();
      for (const [lang, table] of Object.entries(TEXTS)) {
        if (Object.keys(table).sort().join() !== keys) found.push(`${lang}: other keys than es`);
        for (const [key, text] of Object.entries(table)) {
          if (typeof text !== "string") continue;
          for (const [, word] of text.matchAll(/\{\w+\|(\w+)\}/g)) {
            if (table.plural[word]?.length !== 2) found.push(`${lang}.${key}: no forms for ${word}`);
          }
        }
      }
      return found;
    });
    assert.deepEqual(problems, []);
  });

  test("one and several in es, en and pt, and the two agent totals say what they count", async () => {
    await login(page, server.url, ADMIN);
    await openAgentPage(LONG_AGENT);
    const want = {
      es: ["de 2 señales", "1 corte · 1 de calidad", "últimas 24 h"],
      en: ["of 2 streams", "1 outage · 1 quality", "last 24 h"],
      pt: ["de 2 sinais", "1 queda · 1 de qualidade", "últimas 24 h"],
    };
    for (const [lang, subs] of Object.entries(want)) {
      await chooseLanguage(page, lang);
      assert.deepEqual((await texts("#agentFigs .sub")).filter(Boolean), subs, lang);
    }
    await chooseLanguage(page, "es");
    await page.click("#back");

    // One agent revoked: the summary counts the agents in service, the figure every listed agent.
    const listed = async () => (await page.evaluate(async () => (await fetch("/api/probes")).json())).probes;
    const sur = (await listed()).find((probe) => probe.name === "acme-sur");
    assert.equal(await page.evaluate(async (id) => (await fetch(`/api/probes?id=${id}`, { method: "DELETE", headers: { "Content-Type": "application/json" } })).ok, sur.id), true);
    const probes = await listed();
    const inService = probes.filter((probe) => !probe.revoked);
    const offline = inService.filter((probe) => probe.offline).length;
    assert.equal(probes.length - inService.length, 1);
    await page.click("#refresh");
    await page.waitForFunction(() => /revocado/.test(document.getElementById("figs").textContent));
    const figure = page.locator("#figs .fig").nth(3);
    assert.equal(await page.textContent("#counts"), `14 señales · ${inService.length} agentes en servicio · ${offline} sin conexión`);
    assert.equal(await figure.locator(".value").textContent(), `${offline} / ${probes.length}`);
    assert.equal(await figure.locator(".sub").textContent(), `de ${probes.length} agentes en total · 1 revocado`);
    await chooseLanguage(page, "en");
    assert.equal(await page.textContent("#counts"), `14 streams · ${inService.length} agents in service · ${offline} offline`);
    assert.equal(await figure.locator(".sub").textContent(), `of ${probes.length} agents in total · 1 revoked`);
    await chooseLanguage(page, "pt");
    assert.equal(await figure.locator(".sub").textContent(), `de ${probes.length} agentes no total · 1 revogado`);
  });
});
