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
  // A wait that ends without its element says what the page showed then.
  const waitFor = async (selector, options) => {
    try {
      await page.waitForSelector(selector, { ...wait, ...options });
    } catch (e) {
      const shown = await page.evaluate(() => ({
        state: document.getElementById("state").textContent,
        answerHidden: document.getElementById("answer").hidden,
        answerType: document.getElementById("answer-text").type,
        problem: document.getElementById("problem").textContent,
        log: document.getElementById("log").textContent,
      })).catch((err) => ({ unreadable: String(err) }));
      console.error("waiting for " + selector + ", the page showed " + JSON.stringify(shown));
      throw e;
    }
  };

  // A successful run: version, description, a password and a text answer.
  await page.goto(address);
  await waitFor('#version option[value="7.1.2"]', { state: "attached" });
  await page.selectOption("#version", "6.8.0");
  await page.screenshot({ path: shots + "/describe.png" });
  await page.click("#submit");
  await waitFor("#answer-text[type=password]", { state: "visible" });
  // A poll that read the record while the password prompt waited reaches the
  // page only after the answer has been taken, as on a slow machine: the
  // answered prompt must not bring its box back.
  let release;
  const released = new Promise((resolve) => (release = resolve));
  let fetched;
  const readBeforeTheAnswer = new Promise((resolve) => (fetched = resolve));
  await page.route(/\/api\/deploy\/clusters\/[^/]+$/, async (route) => {
    const response = await route.fetch();
    fetched();
    await released;
    await route.fulfill({ response });
  }, { times: 1 });
  await readBeforeTheAnswer;
  await page.fill("#answer-text", "sudo-secret");
  const answered = page.waitForResponse(/\/stdin$/);
  await page.click("#answer button");
  await answered;
  release();
  await waitFor("#answer-text[type=text]", { state: "visible" });
  await page.fill("#answer-text", "blue cluster");
  await page.screenshot({ path: shots + "/prompt.png" });
  await page.click("#answer button");
  await waitFor("#state.success");
  await page.screenshot({ path: shots + "/success.png" });
  console.log(JSON.stringify({ state: await page.textContent("#state"), log: await page.textContent("#log"),
                               outcome: await page.textContent("#outcome") }));

  // A failing run: its message and what the log shows.
  await page.reload();
  await waitFor('#version option[value="7.1.2"]', { state: "attached" });
  await page.fill("#description", JSON.stringify({ root_password: "fail", hosts: [] }));
  await page.click("#submit");
  await waitFor("#state.error");
  await page.screenshot({ path: shots + "/error.png" });
  console.log(JSON.stringify({ state: await page.textContent("#state"), log: await page.textContent("#log"),
                               outcome: await page.textContent("#outcome") }));
} finally {
  await browser.close();
}
