// Drives the set-up page in headless Chromium: node browser_drive.mjs
// <tests dir> <page address> <screenshot dir>. Prints one JSON line per run.
// The browser takes the test CA's certificate of an https address without
// knowing the CA.
import { createRequire } from "module";

const [testsDir, address, shots] = process.argv.slice(2);
const { chromium } = createRequire(testsDir + "/")("playwright-core");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update",
         "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 }, ignoreHTTPSErrors: true });
  const wait = { timeout: 20000 };

  // A successful run: version, description, a password and a text answer.
  await page.goto(address);
  await page.waitForSelector('#version option[value="7.1.2"]', { state: "attached", ...wait });
  await page.selectOption("#version", "6.8.0");
  await page.screenshot({ path: shots + "/describe.png" });
  await page.click("#submit");
  await page.waitForSelector("#answer-text[type=password]", { state: "visible", ...wait });
  await page.fill("#answer-text", "sudo-secret");
  await page.click("#answer button");
  await page.waitForSelector("#answer-text[type=text]", { state: "visible", ...wait });
  await page.fill("#answer-text", "blue cluster");
  await page.screenshot({ path: shots + "/prompt.png" });
  await page.click("#answer button");
  await page.waitForSelector("#state.success", wait);
  await page.screenshot({ path: shots + "/success.png" });
  console.log(JSON.stringify({ state: await page.textContent("#state"), log: await page.textContent("#log"),
                               outcome: await page.textContent("#outcome") }));

  // A failing run: its message and what the log shows.
  await page.reload();
  await page.waitForSelector('#version option[value="7.1.2"]', { state: "attached", ...wait });
  await page.fill("#description", JSON.stringify({ root_password: "fail", hosts: [] }));
  await page.click("#submit");
  await page.waitForSelector("#state.error", wait);
  await page.screenshot({ path: shots + "/error.png" });
  console.log(JSON.stringify({ state: await page.textContent("#state"), log: await page.textContent("#log"),
                               outcome: await page.textContent("#outcome") }));
} finally {
  await browser.close();
}
