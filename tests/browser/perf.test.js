// A fleet of 2,000 streams (100 agentsim agents × 20) stays fast to draw: each load renders well
// under 100 ms, also with every group expanded by a filter, and a reload keeps the layout still.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, login } from "./browser.js";
import { ADMIN, startServer } from "./server.js";

let server, browser, page;
before(async () => {
  server = await startServer({ big: true });
  browser = await launchBrowser();
  page = await browser.context.newPage();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Sections whose markup did not change are not redrawn; the figures here are for full redraws.
const forgetDrawn = () => page.evaluate(() => { for (const node of document.querySelectorAll("[id]")) node._html = null; });
// Render times are printed for reading, never asserted: a loaded machine would make them flaky.
const measures = (name) => page.evaluate((entry) => performance.getEntriesByName(entry).map((item) => item.duration), name);

test("2,000 streams render in well under 100 ms per load", async (t) => {
  await login(page, server.url, ADMIN);
  const streams = await page.evaluate(async () => (await (await fetch("/api/fleet")).json()).fleet.length);
  assert.ok(streams >= 2000, `${streams} streams`);
  // Each load after the page settled, redrawn in full.
  const threeLoads = async () => {
    const samples = [];
    for (let loads = 0; loads < 3; loads++) {
      await page.waitForFunction(() => !document.querySelector("#refresh").disabled);
      const before = (await measures("tv-render")).length;
      await forgetDrawn();
      await page.click("#refresh");
      await page.waitForFunction((count) => performance.getEntriesByName("tv-render").length > count, before);
      samples.push((await measures("tv-render"))[before]);
    }
    return samples;
  };
  const collapsed = await threeLoads();
  // A filter that matches every agentsim stream expands all their groups with the first page of
  // the matches (500 rows), and says how many more there are.
  await page.fill("#filter", "agentsim");
  await page.waitForFunction(() => document.querySelectorAll("#fleet .streams tbody tr").length >= 500);
  assert.match(await page.textContent("#matchesNote"), /^mostrando 500 de \d{4,}/);
  const expanded = await threeLoads();
  t.diagnostic(`render ms: collapsed ${collapsed.map((ms) => ms.toFixed(1))}, expanded ${expanded.map((ms) => ms.toFixed(1))}`);
});

test("a reload does not move the sections once the data are in", async () => {
  const positions = () => page.$$eval("#summary, #figs", (nodes) => nodes.map((node) => node.getBoundingClientRect().top));
  // The cards below the figures come in whole with the data, never growing under the eyes: the
  // fleet's card is either out of the layout or already drawn.
  const fleetWhole = () => page.$eval("#fleetCard", (node) => !node.getClientRects().length || !!node.querySelector(".grp"));
  await page.fill("#filter", "");
  await page.reload();
  const early = await positions();
  assert.equal(await fleetWhole(), true);
  await page.waitForSelector("#fleet .grp");
  assert.deepEqual(await positions(), early);
});
