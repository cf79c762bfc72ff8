// Lighthouse on the dashboard as one logged-in user, on a desktop and on a phone: cumulative
// layout shift, the performance, accessibility and best-practices scores, and the first and
// largest contentful paints. Prints a table; never fails on a figure.
// Usage: node lighthouse.js <base URL> <user> <password> [label]
//        node lighthouse.js --demo   (the browser tests' small fleet, on TELVORA_TEST_DB)
import lighthouse from "lighthouse";
import desktopConfig from "lighthouse/core/config/desktop-config.js";
import { launchBrowser } from "../../tests/browser/browser.js";

const demo = process.argv[2] === "--demo";
let [url, username, password, label] = process.argv.slice(2);
let server = null;
if (demo) {
  const { ADMIN, startServer } = await import("../../tests/browser/server.js");
  server = await startServer();
  ({ url } = server);
  ({ username, password } = ADMIN);
  label = "demo fleet";
}
if (!url || !username || !password) {
  console.error("uso: node lighthouse.js <URL> <usuario> <clave> [rótulo] | --demo");
  process.exit(2);
}

const port = 9300 + Math.floor(Math.random() * 500);
const browser = await launchBrowser({ args: ["--headless", "--no-sandbox", "--disable-gpu", `--remote-debugging-port=${port}`] });
try {
  // Logged in once, in the browser's own profile, which Lighthouse keeps (no storage reset).
  const page = await browser.context.newPage();
  await page.goto(url + "/login");
  await page.evaluate(() => localStorage.setItem("tvlang", "es"));
  await page.fill("input[name=username]", username);
  await page.fill("input[name=password]", password);
  await Promise.all([page.waitForURL(url + "/"), page.click("button[type=submit]")]);
  await page.close();

  const rows = [];
  for (const [form, config] of [["desktop", desktopConfig], ["mobile", undefined]]) {
    const result = await lighthouse(url + "/", {
      port, output: "json", logLevel: "error", disableStorageReset: true,
      onlyCategories: ["performance", "accessibility", "best-practices"],
    }, config);
    const { categories, audits } = result.lhr;
    // What keeps the accessibility and best-practices scores below 100, by audit id.
    const failing = ["accessibility", "best-practices"].flatMap((category) => categories[category].auditRefs
      .filter((ref) => ref.weight > 0 && audits[ref.id].score !== null && audits[ref.id].score < 1)
      .map((ref) => {
        const nodes = (audits[ref.id].details?.items || []).map((item) => item.node?.selector).filter(Boolean);
        return nodes.length ? `${ref.id} (${[...new Set(nodes)].slice(0, 3).join("; ")})` : ref.id;
      }));
    rows.push({
      form,
      cls: audits["cumulative-layout-shift"].numericValue,
      perf: categories.performance.score * 100,
      a11y: categories.accessibility.score * 100,
      bp: categories["best-practices"].score * 100,
      fcp: audits["first-contentful-paint"].numericValue / 1000,
      lcp: audits["largest-contentful-paint"].numericValue / 1000,
      failing,
    });
  }
  console.log(`lighthouse ${label || url}`);
  console.log(`${"form".padEnd(8)} ${"cls".padStart(6)} ${"perf".padStart(5)} ${"a11y".padStart(5)} ${"bp".padStart(5)} ${"fcp_s".padStart(6)} ${"lcp_s".padStart(6)}`);
  for (const row of rows) {
    console.log(`${row.form.padEnd(8)} ${row.cls.toFixed(3).padStart(6)} ${row.perf.toFixed(0).padStart(5)} ${row.a11y.toFixed(0).padStart(5)} ` +
                `${row.bp.toFixed(0).padStart(5)} ${row.fcp.toFixed(2).padStart(6)} ${row.lcp.toFixed(2).padStart(6)}` +
                (row.failing.length ? `  below 100: ${row.failing.join(", ")}` : ""));
  }
} finally {
  await browser.close();
  await server?.stop();
}
