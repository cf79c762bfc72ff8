// Headless Chromium from the system package, driven by playwright-core (no browser downloads).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { chromiumPath } from "./server.js";

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "telvora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1440, height: 900 },
    locale: "es-AR",
    acceptDownloads: true,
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
