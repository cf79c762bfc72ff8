// The "Telegram" dialog against the real server with a bot of its own on the fake Bot API: a user
// asks for a code, the code reaches the bot as Telegram would bring it (a private /start), and the
// dialog, which keeps asking while it is open (the page hidden too), turns to the linked account;
// unlinking, and a closed dialog that stops asking. The page runs on a fake clock, so the polls are
// counted, never timed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, login } from "./browser.js";
import { VIEWER, startServer } from "./server.js";

const SERVER_TOKEN = "555000111:AAFakeServerOwnBotTokenForBrowserTests";
const SENDER = { id: 55501234, is_bot: false, first_name: "Juan", username: "juan_noc" };

let server, browser, page;
// GETs of /api/telegram asked and not yet answered, and the count of each kind asked.
const calls = { telegram: 0, fleet: 0, inFlight: 0 };
const isLinkGet = (request) => new URL(request.url()).pathname === "/api/telegram" && request.method() === "GET";
before(async () => {
  server = await startServer({ telegramToken: SERVER_TOKEN });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.clock.install();
  page.on("request", (request) => {
    if (isLinkGet(request)) { calls.telegram++; calls.inFlight++; }
    if (new URL(request.url()).pathname === "/api/fleet") calls.fleet++;
  });
  for (const ended of ["requestfinished", "requestfailed"]) page.on(ended, (request) => { if (isLinkGet(request)) calls.inFlight--; });
  page.on("dialog", (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  await page.goto(server.url + "/login");
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem("tvlang", "es"); });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});
const asked = [];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.trim()));
const linkState = () => page.evaluate(async () => (await fetch("/api/telegram")).json());
const setHidden = (hidden) => page.evaluate((value) => {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
  document.dispatchEvent(new Event("visibilitychange"));
}, hidden);
// The page's clock stands still while a question is on its way, so the next one is timed from
// the answer as the page sees it, however slow the machine.
async function answered() {
  for (const deadline = Date.now() + 30000; calls.inFlight > 0 && Date.now() < deadline;) await sleep(50);
  await sleep(100);
}
// Moves the page's clock on in small steps until the dialog asks again; false when it never does.
async function nextPoll() {
  const before = calls.telegram;
  for (const deadline = Date.now() + 30000; calls.telegram === before && Date.now() < deadline;) {
    if (calls.inFlight === 0) await page.clock.runFor(500);
    await sleep(50);
  }
  return calls.telegram > before;
}
// How many times the dialog asked while the page's clock moved on by ms.
async function pollsDuring(ms) {
  await answered();
  const before = calls.telegram;
  await page.clock.runFor(ms);
  await sleep(500);
  return calls.telegram - before;
}
async function openDialog() {
  await page.click("#menuBtn");
  await page.click("#mTelegram");
  await page.waitForSelector("#dlgTelegram[open] #tgView > *");
}

test("a code sent to the bot links the account while the dialog waits, hidden page included; unlinking", async () => {
  await login(page, server.url, VIEWER);
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(Date.now() + 60000);
  assert.equal(await page.$eval("#mTelegram", (item) => item.hidden), false);
  await openDialog();
  assert.match(await page.textContent("#tgView .lead"), /^Vinculá tu cuenta de Telegram para consultarle a @telvora_test_bot en privado/);
  assert.equal(await pollsDuring(10000), 0, "no code, no polling");

  await page.click("#tgLink");
  await page.waitForSelector("#tgStart");
  const [, code] = /^\/start ([a-z2-7]{16})$/.exec(await page.textContent("#tgStart")) || [];
  assert.ok(code, await page.textContent("#tgStart"));
  assert.equal(await page.getAttribute("#tgOpen", "href"), `https://t.me/telvora_test_bot?start=${code}`);
  assert.deepEqual(await texts("#tgView p"), ["Abrí @telvora_test_bot en Telegram y tocá «Iniciar»:",
    "O enviale a mano este mensaje a @telvora_test_bot:", "El código vale 10 minutos y sirve una sola vez.",
    "Esperando la confirmación de Telegram…"]);

  // The user is in Telegram now: the dashboard stops loading, the dialog goes on asking, never
  // more often than every 3 seconds.
  await setHidden(true);
  const fleetBefore = calls.fleet;
  assert.equal(await nextPoll(), true);
  assert.equal(await pollsDuring(2900), 0);
  assert.equal(await nextPoll(), true);
  assert.equal(calls.fleet, fleetBefore);

  await server.bot.control("updates", { message: { message_id: 7, from: SENDER, text: `/start ${code}`,
                                                   chat: { id: SENDER.id, type: "private", first_name: SENDER.first_name } } });
  for (let polls = 0; polls < 30 && !(await page.isVisible("#tgUnlink")); polls++) assert.equal(await nextPoll(), true, `${polls} ${JSON.stringify(calls)} ${await page.innerHTML("#dlgTelegram")} ${JSON.stringify(await linkState())}`);
  assert.equal(await page.textContent("#tgView .who-tg"), "Vinculado con @juan_noc");
  assert.match(await page.textContent("#tgSinceText"), /^desde el \d+ de \S+ de \d{4}/);
  assert.deepEqual(await texts("#tgView dt"), ["/estado", "/problemas", "/incidentes", "/sla", "/reporte", "/agentes", "/avisos", "/desvincular"]);
  assert.equal(await page.getAttribute("#tgChat", "href"), "https://t.me/telvora_test_bot");
  const { calls: sent } = await server.bot.control("calls?method=sendMessage");
  const reply = sent.find((call) => String(call.params.chat_id) === String(SENDER.id));
  assert.equal(reply?.token, SERVER_TOKEN);
  assert.match(reply.params.text, /^✅ <b>Listo, visor\.<\/b> Tu Telegram quedó vinculado a telvora y vas a ver <b>Acme Media<\/b>\./);
  assert.equal(await pollsDuring(10000), 0, "linked: no more polling");
  await setHidden(false);

  await page.click("#tgUnlink");
  await page.waitForSelector("#tgLink");
  assert.deepEqual(asked, ["¿Desvincular tu Telegram (@juan_noc)? El bot deja de contestarte hasta que lo vuelvas a vincular."]);
  assert.equal((await linkState()).linked, false);
  await page.keyboard.press("Escape");
});

test("closing the dialog stops asking; a new code replaces the old one; English", async () => {
  await page.click("[data-lang=en]");
  await openDialog();
  assert.equal(await page.textContent("#tgLink"), "Link");
  await page.click("#tgLink");
  await page.waitForSelector("#tgStart");
  const first = await page.textContent("#tgStart");
  assert.equal(await nextPoll(), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#dlgTelegram"), false);
  assert.equal(await pollsDuring(10000), 0);

  // Opened again: a fresh start, and a new code makes the first one useless.
  await openDialog();
  assert.equal(await page.isVisible("#tgStart"), false);
  await page.click("#tgLink");
  await page.waitForSelector("#tgStart");
  assert.notEqual(await page.textContent("#tgStart"), first);
  assert.equal(await page.textContent("#tgView .lead"), "The code is valid for 10 minutes and works once.");
  await server.bot.control("updates", { message: { message_id: 8, from: SENDER, text: first,
                                                   chat: { id: SENDER.id, type: "private", first_name: SENDER.first_name } } });
  const refused = async () => (await server.bot.control("calls?method=sendMessage")).calls
    .some((call) => /^Ese código venció o ya se usó/.test(call.params.text));
  for (let polls = 0; polls < 30 && !(await refused()); polls++) assert.equal(await nextPoll(), true);
  assert.equal(await refused(), true);
  assert.equal(await nextPoll(), true);
  assert.equal(await page.isVisible("#tgUnlink"), false);
  assert.equal((await linkState()).linked, false);

  // Ten minutes on, the code is shown as spent and another can be asked for.
  await page.clock.runFor(10 * 60000);
  await page.waitForSelector("#tgLink:text('Get a new code')");
  assert.equal(await page.isVisible("#tgStart"), false);
  await page.keyboard.press("Escape");
});
