// The login page: every answer of /api/login, the busy button, and the language and theme chosen
// here holding on the dashboard and the privacy page.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { launchBrowser, login } from "./browser.js";
import { ADMIN, startServer } from "./server.js";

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
  await browser.context.clearCookies();
  await page?.close();
  page = await browser.context.newPage();
  await page.goto(server.url + "/login");
  await page.evaluate(() => localStorage.clear());
  await page.reload();
});

async function submit(username = "admin", password = "equivocada") {
  await page.fill("input[name=username]", username);
  await page.fill("input[name=password]", password);
  await page.click("button[type=submit]");
}

describe("login answers", () => {
  test("a wrong password from the real server shows the bad-credentials text", async () => {
    await submit();
    await page.waitForSelector("#error:has-text('credenciales inválidas')");
    assert.equal(page.url(), server.url + "/login");
  });

  const cases = [
    { name: "429 with Retry-After 8", answer: { status: 429, headers: { "Retry-After": "8" }, body: "{}" },
      text: "demasiados intentos: esperá 8 s y reintentá" },
    { name: "429 without Retry-After", answer: { status: 429, body: "{}" },
      text: "demasiados intentos: esperá ? s y reintentá" },
    { name: "500", answer: { status: 500, body: "boom" }, text: "credenciales inválidas" },
    { name: "network failure", answer: null, text: "error de conexión" },
  ];
  for (const { name, answer, text } of cases) {
    test(name, async () => {
      await page.route("**/api/login", (route) => (answer ? route.fulfill(answer) : route.abort("connectionrefused")));
      await submit();
      await page.waitForFunction((expected) => document.getElementById("error").textContent === expected, text);
      assert.equal(await page.isEnabled("button[type=submit]"), true);
    });
  }

  test("the button is disabled while the request runs", async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/api/login", async (route) => { await held; await route.fulfill({ status: 401, body: "{}" }); });
    await submit();
    await page.waitForSelector("button[type=submit]:disabled");
    release();
    await page.waitForSelector("button[type=submit]:enabled");
    assert.equal(await page.textContent("#error"), "credenciales inválidas");
  });
});

describe("choices shared with the other pages", () => {
  test("English and the light theme chosen on the login page hold on the dashboard and the privacy page", async () => {
    await page.click("[data-lang=en]");
    await page.click("#theme");
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    assert.equal(await page.title(), "telvora — sign in");
    await submit("admin", "wrong");
    await page.waitForSelector("#error:has-text('invalid credentials')");

    await login(page, server.url, ADMIN);
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    assert.equal(await page.textContent("#logout"), "sign out");
    assert.equal(await page.textContent("#fleetCard h2"), "Fleet");
    assert.match(await page.textContent("#incidents"), /DOWN/);

    await page.goto(server.url + "/privacidad");
    assert.equal(await page.textContent("h1"), "Privacy");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
  });

  test("the successful login goes to the dashboard with the footer version", async () => {
    await login(page, server.url, ADMIN);
    assert.match(await page.textContent("footer"), /^\s*telvora · v\d{4}\.\d{2}\.\d{2}\./);
    assert.equal(await page.textContent("#user"), "admin");
    assert.equal(await page.textContent("#scope"), "admin global");
  });
});
