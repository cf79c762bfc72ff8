// Accessibility: axe-core finds nothing serious or critical on the login and privacy pages, the
// dashboard, the agent page and every dialog, in both themes, on a desktop and on a phone; the
// state colours, which axe cannot judge on counts of one or two characters, reach 4.5:1 on their
// own tints; the management menu and the fleet groups work from the keyboard.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { PHONE, addChannel, openNewAgent, axeFindings, eachTelegramView, launchBrowser, layOutEverything, login, openChannelsWithTrouble,
         routeTelegram } from "./browser.js";
import { ADMIN, startServer } from "./server.js";

let server;
before(async () => { server = await startServer({ longValues: true }); });
after(async () => { await server?.stop(); });

async function freshPage(browser, theme) {
  await browser.context.clearCookies();
  const page = await browser.context.newPage();
  page.on("dialog", (dialog) => dialog.accept());
  await page.goto(server.url + "/login");
  await page.evaluate((value) => { localStorage.clear(); localStorage.setItem("tvlang", "es"); localStorage.setItem("tvtheme", value); }, theme);
  await page.reload();
  return page;
}

// Every view and dialog, each checked by axe as the user sees it; the findings of all of them.
async function everyView(page) {
  const findings = [];
  const check = async (view) => findings.push(...(await axeFindings(page)).map((line) => `${view}: ${line}`));
  await routeTelegram(page);
  await page.goto(server.url + "/privacidad");
  await check("privacy page");
  await page.goto(server.url + "/login");
  await page.fill("input[name=username]", "admin");
  await page.fill("input[name=password]", "equivocada");
  await page.click("button[type=submit]");
  await page.waitForSelector("#error:not(:empty)");
  await check("login");

  await login(page, server.url, ADMIN);
  await page.fill("#filter", "-");
  await page.waitForFunction(() => document.querySelectorAll("#fleet .grp.open").length >= 4);
  await check("dashboard");
  await page.click("#menuBtn");
  await check("management menu");
  await page.click("#menuBtn");

  await page.click("#agents a.link >> nth=0");
  await page.waitForSelector("#agentView:not([hidden]) h1");
  await page.waitForSelector("#maintList > *");
  await check("agent page");
  await page.click("#agentStreams a.link >> nth=0");
  await page.waitForSelector("#streamView:not([hidden]) #streamFigs .fig");
  await check("stream page");
  await page.click("#streamView [data-back]");
  await page.waitForSelector("#agentView:not([hidden])");
  await page.click("#back");
  await page.click("#seeProblems");
  await page.waitForSelector("#problemList tbody tr");
  await check("problem list");
  await page.keyboard.press("?");
  await page.waitForSelector("#dlgKeys[open]");
  await check("keyboard shortcuts");
  await page.click("#dlgKeys [data-close]");
  await page.click("#problemsView [data-back]");
  await page.waitForSelector("#overview:not([hidden])");

  await openNewAgent(page);
  await page.fill("#agentForm input[name=name]", "");
  await page.click("#agentForm [type=submit]");
  await page.waitForSelector("#agentErr:not(:empty)");
  await check("new-agent dialog");
  await page.fill("#agentForm input[name=name]", "revisión de accesibilidad");
  await page.click("#agentForm [type=submit]");
  await page.waitForSelector("#agentResult:not([hidden])");
  await check("install command");
  await page.click("#downloadCmd");
  await page.click("#agentResult [data-close]");

  await page.click("#menuBtn");
  await page.click("#mReport");
  await check("report dialog");
  await page.click("#dlgReport [data-close]");

  if (!(await page.evaluate(async () => (await (await fetch("/api/notify")).json()).channels.length))) {
    await addChannel(page, { tenant: "Acme Media", target: "-1001234567890", label: "Operaciones NOC" });
  }
  await openChannelsWithTrouble(page, server.bot, { description: "Bad Request: chat not found", chatTitle: "Guardia técnica" });
  await check("alert channels dialog");
  await page.click("#dlgNotify [data-close]");
  await eachTelegramView(page, check);
  return findings;
}

for (const [form, options] of [["desktop", {}], ["phone", PHONE]]) {
  describe(`axe-core on a ${form}`, () => {
    let browser;
    before(async () => { browser = await launchBrowser(options); });
    after(async () => { await browser?.close(); });
    for (const theme of ["dark", "light"]) {
      test(`${theme} theme: no serious or critical findings`, async () => {
        const page = await freshPage(browser, theme);
        assert.deepEqual(await everyView(page), []);
        await page.close();
      });
    }
  });
}

// The contrast of each text's colour with what is behind it: its own background and its
// ancestors', translucent tints included, over the page.
function lowContrast(selector) {
  const parse = (value) => {
    const srgb = /color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)/.exec(value);
    if (srgb) return [srgb[1] * 255, srgb[2] * 255, srgb[3] * 255, srgb[4] === undefined ? 1 : Number(srgb[4])];
    const rgb = /rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/.exec(value);
    return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Number(rgb[4])];
  };
  const over = (top, below) => top.slice(0, 3).map((channel, idx) => channel * top[3] + below[idx] * (1 - top[3]));
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((channel) => {
      const value = channel / 255;
      return value <= 0.04045 ? value / 12.92 : ((value + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const low = [];
  for (const node of document.querySelectorAll(selector)) {
    if (!node.textContent.trim() || !node.getClientRects().length) continue;
    const layers = [];
    for (let at = node; at; at = at.parentElement) layers.push(parse(getComputedStyle(at).backgroundColor));
    const background = layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255]);
    const text = over(parse(getComputedStyle(node).color), background);
    const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a);
    const ratio = (light + 0.05) / (dark + 0.05);
    if (ratio < 4.5) low.push(`${node.className} «${node.textContent.trim()}» ${ratio.toFixed(2)}`);
  }
  return low;
}

describe("colours and keyboard", () => {
  let browser, page;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  for (const theme of ["dark", "light"]) {
    test(`${theme} theme: state colours on their tints, headers and footer reach 4.5:1`, async () => {
      page = await freshPage(browser, theme);
      await login(page, server.url, ADMIN);
      await page.fill("#filter", "-");
      await page.waitForFunction(() => document.querySelectorAll("#fleet .grp.open").length >= 4);
      await layOutEverything(page);
      const checked = ".pill, .badge, .tag, .gavail, .status .worst, th, footer span, .ok, .warn, .bad, .catl, .dim";
      assert.ok(await page.$$eval(".pill", (nodes) => nodes.length) >= 8);
      assert.deepEqual(await page.evaluate(lowContrast, checked), []);
      await page.click("#agents a.link >> nth=0");
      await page.waitForSelector("#agentView:not([hidden]) h1");
      assert.deepEqual(await page.evaluate(lowContrast, checked + ", .striplabels span"), []);
      await page.close();
    });
  }

  test("the printable SLA report: no serious or critical findings", async () => {
    page = await freshPage(browser, "light");
    await login(page, server.url, ADMIN);
    const month = new Date().toISOString().slice(0, 7);
    await page.goto(`${server.url}/report?month=${month}&lang=es&tenant=Acme%20Media`);
    assert.deepEqual(await axeFindings(page), []);
    await page.close();
  });

  test("the management menu and the fleet groups from the keyboard", async () => {
    page = await freshPage(browser, "dark");
    await login(page, server.url, ADMIN);
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
    await page.focus("#menuBtn");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#menuBtn", "aria-expanded"), "true");
    assert.equal(await focused(), "mReport");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "mCsv");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    const last = await page.evaluate(() => [...document.querySelectorAll("#menu button, #menu a")]
      .filter((item) => !item.hidden && item.getClientRects().length).pop().id);
    assert.equal(await focused(), last);
    await page.keyboard.press("Escape");
    assert.equal(await page.isHidden("#menu"), true);
    assert.equal(await page.getAttribute("#menuBtn", "aria-expanded"), "false");
    assert.equal(await focused(), "menuBtn");

    // Leaving the open menu with Tab closes it.
    await page.keyboard.press("Enter");
    for (let step = 0; step < 5 && !(await page.isHidden("#menu")); step++) await page.keyboard.press("Tab");
    assert.equal(await page.isHidden("#menu"), true);

    // The report dialog from the menu by keyboard, and Escape closes it.
    await page.focus("#menuBtn");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#dlgReport[open]");
    assert.equal(await page.evaluate(() => document.getElementById("dlgReport").contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#dlgReport"), false);
    // The action that opened it went with the list: the focus is back on the menu's button.
    await page.waitForFunction(() => document.activeElement.id === "menuBtn");

    const toggle = page.locator("#fleet .chevbtn").first();
    assert.equal(await toggle.getAttribute("aria-label"), "Señales de acme-norte");
    await toggle.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("#fleet .grp.open .streams");
    assert.equal(await page.locator("#fleet .chevbtn").first().getAttribute("aria-expanded"), "true");
    assert.equal(await focused(), "chevbtn");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !document.querySelector("#fleet .grp.open"));
    await page.close();
  });
});
