import { launchBrowser, login, PHONE } from "./browser.js";
import { ADMIN, startServer } from "./server.js";
const server = await startServer();
for (const opts of [{}, PHONE]) {
const browser = await launchBrowser(opts);
const page = await browser.context.newPage();
page.on("pageerror", (e) => console.log("pageerror", e.message));
await page.goto(server.url + "/login");
await page.evaluate(() => { localStorage.setItem("tvlang", "es"); });
await login(page, server.url, ADMIN);
await page.click("#seeProblems");
await page.waitForSelector("#problemList tbody tr");
await page.click("[data-sort=time]");
await page.screenshot({ path: `/tmp/problems${opts.isMobile ? "-phone" : ""}.png`, fullPage: true });
console.log(page.url());
await page.keyboard.press("?");
await page.screenshot({ path: `/tmp/keys${opts.isMobile ? "-phone" : ""}.png` });
await browser.close();
}
await server.stop();
