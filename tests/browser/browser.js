// Headless Chromium from the system package, driven by playwright-core (no browser downloads).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { chromiumPath } from "./server.js";

// A phone as Chromium emulates one: touch, a small viewport and a dense screen.
export const PHONE = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };

export async function launchBrowser(options = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "telvora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1440, height: 900 },
    locale: "es-AR",
    acceptDownloads: true,
    ...options,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function login(page, url, user) {
  await page.goto(url + "/login");
  await page.fill("input[name=username]", user.username);
  await page.fill("input[name=password]", user.password);
  await Promise.all([page.waitForURL(url + "/"), page.click("button[type=submit]")]);
  await page.waitForSelector("#fleet .grp");
}

// The language, and the new-agent dialog: from the header, or on a phone from the menu.
export async function chooseLanguage(page, lang) {
  if (await page.isVisible("#langs")) {
    await page.click(`#langs [data-lang=${lang}]`);
    return;
  }
  await page.click("#menuBtn");
  await page.click(`#menu [data-lang-menu=${lang}]`);
  await page.keyboard.press("Escape");
}
export async function openNewAgent(page) {
  if (await page.isVisible("#addAgent")) {
    await page.click("#addAgent");
    return;
  }
  await page.click("#menuBtn");
  await page.click("#mAddAgent");
}

// Sections that are off screen skip layout (content-visibility), and a checker sees nothing of
// them; this lays the whole page out.
export async function layOutEverything(page) {
  await page.addStyleTag({ content: "* { content-visibility: visible !important; }" });
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The serious and critical findings of axe-core on the page as it is now, one line each.
export async function axeFindings(page) {
  await layOutEverything(page);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return violations.filter((found) => found.impact === "serious" || found.impact === "critical")
    .flatMap((found) => found.nodes.map((node) => `${found.id}: ${node.target.join(" ")}: ${node.failureSummary.replace(/\s+/g, " ")}`));
}

// How many pixels the page, or an open dialog (which scrolls inside itself, so the page alone
// would not tell), is wider than the room it has; and the first elements that stick out.
export function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const dialog = document.querySelector("dialog[open]");
    const edge = dialog ? dialog.getBoundingClientRect().left + dialog.clientWidth : root.clientWidth;
    const excess = Math.max(root.scrollWidth - root.clientWidth, dialog ? dialog.scrollWidth - dialog.clientWidth : 0);
    const outside = [...(dialog || document.body).querySelectorAll("*")]
      .filter((node) => node.getBoundingClientRect().right > edge + 0.5 && node.getClientRects().length)
      .slice(0, 5).map((node) => `${node.tagName.toLowerCase()}${node.id ? "#" + node.id : ""}.${node.className}`);
    return { excess, width: root.clientWidth, outside };
  });
}

// A bot token of the right shape, for channels that only the fake Bot API ever sees.
export const BOT_TOKEN = "123456789:AAEhBP0av28kP1Qp9lA2B6LqJdRk7y5zXcV";

// Stores an alert channel through the page's session, in the named tenant; its id.
export async function addChannel(page, { tenant, target, label }) {
  return page.evaluate(async ({ tenant, target, label, secret }) => {
    const tenants = (await (await fetch("/api/tenants")).json()).tenants;
    const answer = await fetch("/api/notify", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ tenant_id: tenants.find((item) => item.name === tenant).id, target, label, secret, alarm_on: "any" }) });
    if (answer.status !== 200) throw new Error(`channel: ${answer.status} ${await answer.text()}`);
    return (await answer.json()).id;
  }, { tenant, target, label, secret: BOT_TOKEN });
}

// The "Avisos" dialog with a channel whose last test Telegram refused and the chats a discovery found.
export async function openChannelsWithTrouble(page, bot, { description, chatTitle }) {
  await bot.control("reset", {});
  await bot.control("updates", [{ message: { message_id: 1, chat: { id: -1009876543210, title: chatTitle, type: "supergroup" }, text: "hola" } }]);
  await bot.control("script", { method: "sendMessage", status: 400, description });
  await page.click("#menuBtn");
  await page.click("#mNotify");
  await page.waitForSelector("#dlgNotify[open] #notifyList tr[data-channel]");
  await page.click("#notifyList [data-ch=test] >> nth=0");
  await page.waitForSelector("#notifyList [data-tested]");
  await page.fill("#notifyForm input[name=secret]", BOT_TOKEN);
  await page.click("#discoverBtn");
  await page.waitForSelector("#chatsFound [data-chat]");
}

// /api/telegram answered by the page itself, with names as long as Telegram allows: not linked
// until a code is asked for, linked from then on. For the layout and accessibility checks of the
// Telegram dialog in each of its views; telegram.test.js links through the real bot.
export async function routeTelegram(page) {
  const bot = "telvora_central_de_monitoreo_bot";
  let linked = false;
  await page.route("**/api/telegram", (route) => {
    const method = route.request().method();
    if (method === "POST") {
      linked = true;
      const code = "k7mq2xw4vb6ny3pa";
      return route.fulfill({ json: { bot, code, expires_in: 600, link: `https://t.me/${bot}?start=${code}` } });
    }
    if (method === "DELETE") {
      linked = false;
      return route.fulfill({ status: 204 });
    }
    return route.fulfill({ json: linked
      ? { bot, enabled: true, linked, since: new Date().toISOString(), tg_user: "GuardiaTécnicaDelCentroDeOperacionesDeRedNorteYSurDeLaEmpresa" }
      : { bot, enabled: true, linked } });
  });
}

// Opens the Telegram dialog (on a page given routeTelegram before it logged in) and calls
// check(view) in each of its views: the invitation, a code waiting to be used, the linked account.
export async function eachTelegramView(page, check) {
  await page.click("#menuBtn");
  await page.click("#mTelegram");
  await page.waitForSelector("#dlgTelegram[open] #tgLink");
  await check("Telegram dialog");
  await page.click("#tgLink");
  await page.waitForSelector("#tgStart");
  await check("Telegram dialog with a code");
  // The dialog asks again within 3 seconds.
  await page.waitForSelector("#tgUnlink", { timeout: 20000 });
  await check("Telegram dialog of a linked account");
  await page.click("#dlgTelegram [data-close]");
}
