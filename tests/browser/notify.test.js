// The "Avisos" dialog against the real server and the fake Telegram Bot API: a channel added through
// «detectar chat», tested (delivered, then refused by Telegram), paused, given another alarm level
// and deleted; what a tenant user sees; the server's texts for what it refuses.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { BOT_TOKEN as TOKEN, launchBrowser, login } from "./browser.js";
import { ADMIN, VIEWER, startServer } from "./server.js";

const GROUP = { id: -1001234567890, title: "Operaciones NOC", type: "supergroup" };
const PERSON = { id: 55501234, first_name: "Juan", last_name: "Pérez", type: "private" };

let server, browser, page;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});
beforeEach(async () => {
  await server.bot.control("reset", {});
  await browser.context.clearCookies();
  await page?.close();
  page = await browser.context.newPage();
  await page.goto(server.url + "/login");
  await page.evaluate(() => { localStorage.clear(); localStorage.setItem("tvlang", "es"); });
});

const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent.trim()));
const channels = () => page.evaluate(async () => (await (await fetch("/api/notify")).json()).channels);
function answerDialogs() {
  const asked = [];
  page.on("dialog", (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  return asked;
}
async function openDialog() {
  await page.click("#menuBtn");
  await page.click("#mNotify");
  await page.waitForSelector("#dlgNotify[open] #notifyList > *");
}

describe("alert channels", () => {
  test("added through «detectar chat», tested, paused, re-levelled and deleted", async () => {
    const asked = answerDialogs();
    await server.bot.control("updates", [
      { message: { message_id: 1, chat: GROUP, text: "hola" } },
      { message: { message_id: 2, chat: PERSON, text: "/start" } },
    ]);
    await login(page, server.url, ADMIN);
    await openDialog();
    assert.equal(await page.textContent("#notifyList"), "Sin canales configurados.");

    // Discovery with a token that is not one: the server's text, no chats.
    await page.fill("#notifyForm input[name=secret]", "no-es-un-token");
    await page.click("#discoverBtn");
    await page.waitForSelector("#notifyFormErr:has-text('token inválido')");
    assert.equal(await page.textContent("#chatsFound"), "");

    await page.fill("#notifyForm input[name=secret]", TOKEN);
    await page.click("#discoverBtn");
    await page.waitForSelector("#chatsFound [data-chat]");
    assert.match(await page.textContent("#chatsFound"), /bot @telvora_test_bot/);
    assert.deepEqual(await texts("#chatsFound [data-chat]"), ["Operaciones NOC · supergrupo", "Juan Pérez · privado"]);
    assert.equal(await page.textContent("#notifyFormErr"), "");
    await page.click("#chatsFound [data-chat='0']");
    assert.equal(await page.inputValue("#notifyForm input[name=target]"), String(GROUP.id));
    assert.equal(await page.inputValue("#notifyForm input[name=label]"), GROUP.title);
    assert.equal(await page.getAttribute("#notifyForm input[name=label]", "maxlength"), "80");
    await page.selectOption("#notifyForm select[name=tenant]", { label: "Beta TV" });
    await page.selectOption("#notifyForm select[name=alarm]", "down");
    await page.click("#notifyForm [type=submit]");

    const row = page.locator("#notifyList tr[data-channel]");
    await row.waitFor();
    assert.equal(await page.inputValue("#notifyForm input[name=secret]"), "");
    assert.deepEqual(await texts("#notifyList th"), ["Cliente", "Chat", "Avisar", "Estado", ""]);
    assert.equal(await row.locator(".c-chat b").textContent(), "Operaciones NOC");
    assert.equal(await row.locator(".c-chat .mono").textContent(), String(GROUP.id));
    assert.equal(await row.locator("td").first().textContent(), "Beta TV");
    assert.equal(await row.locator("select").inputValue(), "down");
    assert.deepEqual(await texts("#notifyList select option"), ["solo cortes", "cualquier problema"]);
    assert.equal(await row.locator(".tag").textContent(), "activo");
    assert.equal(await row.locator(".delivery").textContent(), "sin envíos todavía");
    let [stored] = await channels();
    assert.deepEqual([stored.tenant, stored.target, stored.label, stored.alarm_on, stored.enabled],
                     ["Beta TV", String(GROUP.id), GROUP.title, "down", true]);

    // A test message that Telegram takes, then one it refuses.
    await row.locator("[data-ch=test]").click();
    await row.locator("[data-tested]:text('✓ mensaje de prueba enviado')").waitFor();
    assert.equal(await row.locator(".delivery").first().textContent(), "✓ entregó recién");
    const { calls } = await server.bot.control("calls?method=sendMessage");
    assert.equal(calls.length, 1);
    assert.equal(calls[0].token, TOKEN);
    assert.equal(String(calls[0].params.chat_id), String(GROUP.id));

    await server.bot.control("script", { method: "sendMessage", status: 403,
                                         description: "Forbidden: bot was kicked from the supergroup chat" });
    await row.locator("[data-ch=test]").click();
    await row.locator(".delivery.bad[data-tested]").waitFor();
    assert.match(await row.locator("[data-tested]").textContent(), /kicked/);
    assert.match(await row.locator(".delivery").first().textContent(), /kicked.* · recién$/);
    assert.equal(await row.locator(".delivery").first().evaluate((node) => node.classList.contains("bad")), true);

    // Paused, then outages and quality both, still paused; target and token as they were.
    await row.locator("[data-ch=toggle]:text('pausar')").click();
    await row.locator(".tag:text('pausado')").waitFor();
    assert.equal(await row.locator("[data-ch=toggle]").textContent(), "activar");
    [stored] = await channels();
    assert.deepEqual([stored.alarm_on, stored.enabled], ["down", false]);
    await row.locator("select").selectOption("any");
    await page.waitForFunction(async () => (await (await fetch("/api/notify")).json()).channels[0].alarm_on === "any");
    [stored] = await channels();
    assert.deepEqual([stored.alarm_on, stored.enabled, stored.target, stored.label], ["any", false, String(GROUP.id), GROUP.title]);
    await row.locator("[data-ch=toggle]:text('activar')").click();
    await row.locator(".tag:text('activo')").waitFor();
    await server.bot.control("reset", {});
    await row.locator("[data-ch=test]").click();
    await row.locator("[data-tested]:text('✓ mensaje de prueba enviado')").waitFor();
    assert.equal((await server.bot.control("calls?method=sendMessage")).calls[0].token, TOKEN);

    await row.locator("[data-ch=delete]").click();
    await page.waitForSelector("#notifyList .empty");
    assert.deepEqual(asked, ["¿Borrar el canal «Operaciones NOC»? Deja de recibir avisos."]);
    assert.deepEqual(await channels(), []);
  });

  test("a tenant user: its own tenant without a client column, and the server's text for what it refuses", async () => {
    await login(page, server.url, VIEWER);
    await openDialog();
    assert.equal(await page.isVisible("#notifyTenantRow"), false);
    await page.fill("#notifyForm input[name=secret]", TOKEN);
    await page.click("#notifyForm [type=submit]");
    await page.waitForSelector("#notifyFormErr:text('falta el chat_id de Telegram')");
    await page.fill("#notifyForm input[name=target]", "@alertas_acme");
    await page.selectOption("#notifyForm select[name=alarm]", "any");
    await page.click("#notifyForm [type=submit]");
    await page.waitForSelector("#notifyList tr[data-channel]");
    assert.deepEqual(await texts("#notifyList th"), ["Chat", "Avisar", "Estado", ""]);
    assert.equal(await page.textContent("#notifyList .c-chat b"), "@alertas_acme");
    const [stored] = await channels();
    assert.deepEqual([stored.tenant, stored.alarm_on, stored.label], ["Acme Media", "any", undefined]);

    // Discovery that Telegram refuses: its text, next to the token.
    await server.bot.control("script", { method: "getMe", status: 401, description: "Unauthorized" });
    await page.fill("#notifyForm input[name=secret]", TOKEN);
    await page.click("#discoverBtn");
    await page.waitForSelector("#notifyFormErr:has-text('Unauthorized')");

    await page.keyboard.press("Escape");
    await page.click("[data-lang=en]");
    await openDialog();
    assert.deepEqual(await texts("#notifyList th"), ["Chat", "Alert on", "State", ""]);
    assert.equal(await page.textContent("#notifyList .c-state .tag"), "active");
  });
});
