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

// How far the page reaches past the screen's right edge, and the elements that stick out.
export function overflow(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const outside = [...document.querySelectorAll("body *")]
      .filter((node) => node.getBoundingClientRect().right > root.clientWidth + 0.5 && node.getClientRects().length)
      .slice(0, 5).map((node) => `${node.tagName.toLowerCase()}${node.id ? "#" + node.id : ""}.${node.className}`);
    return { scrollWidth: root.scrollWidth, clientWidth: root.clientWidth, outside };
  });
}
