// Screenshots of every view in both themes, at desktop and phone width, for looking at the design:
// node shots.js <out-dir> (needs TELVORA_TEST_DB; starts its own server).
import { mkdirSync } from "node:fs";
import path from "node:path";
import { launchBrowser, login } from "./browser.js";
import { ADMIN, startServer } from "./server.js";

const out = process.argv[2] || "/tmp/telvora-shots";
mkdirSync(out, { recursive: true });
const server = await startServer({ big: process.argv.includes("--big") });
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const shot = async (name) => {
    await page.screenshot({ path: path.join(out, name + ".png") });
    await page.screenshot({ path: path.join(out, name + "-full.png"), fullPage: true });
  };
  for (const theme of ["dark", "light"]) {
    for (const [form, viewport] of [["desk", { width: 1440, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
      await page.setViewportSize(viewport);
      await page.goto(server.url + "/login");
      await page.evaluate((value) => { localStorage.setItem("tvtheme", value); localStorage.setItem("tvlang", "es"); }, theme);
      await browser.context.clearCookies();
      await page.goto(server.url + "/login");
      await page.fill("input[name=username]", "x");
      await page.fill("input[name=password]", "y");
      await page.click("button[type=submit]");
      await page.waitForSelector("#error:not(:empty)");
      await shot(`login-${theme}-${form}`);
      await login(page, server.url, ADMIN);
      await page.waitForTimeout(400);
      await shot(`dash-${theme}-${form}`);
      for (const card of ["incCard", "agentsCard"]) {
        const box = await page.locator("#" + card).boundingBox();
        await page.screenshot({ path: path.join(out, `${card}-${theme}-${form}.png`), fullPage: true,
                                clip: { x: 0, y: box.y - 10, width: viewport.width, height: Math.min(box.height + 20, 900) } });
      }
      await page.click("#seeProblems");
      await page.waitForTimeout(500);
      await shot(`problems-${theme}-${form}`);
      await page.click("#agents a.link");
      await page.waitForSelector("#agentView:not([hidden]) h1");
      await page.waitForTimeout(500);
      await shot(`agent-${theme}-${form}`);
      await page.goBack();
      await page.click("#addAgent");
      await page.fill("#agentForm input[name=name]", "nuevo-agente");
      await page.click("#agentForm [type=submit]");
      await page.waitForSelector("#agentResult:not([hidden])");
      await page.screenshot({ path: path.join(out, `newagent-${theme}-${form}.png`) });
      await page.click("#downloadCmd");
      await page.click("#agentResult [data-close]");
      await page.goto(server.url + "/privacidad");
      await shot(`privacy-${theme}-${form}`);
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
