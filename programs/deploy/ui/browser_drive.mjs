// Drives the set-up page in headless Chromium as a person would:
//   node browser_drive.mjs <tests dir> <page address> <output dir> [<hosts> [<scenario> ...]]
// <hosts>: JSON list of {hostname, user, identity} for the form; the
// scenarios (all when none is named) say what is checked. Prints
// "passed <scenario>" per scenario; a failing one prints why, leaves
// failure-<scenario>.png in the output dir and makes the exit status 1.
// The browser takes the test CA's certificate of an https address without
// knowing the CA.
import assert from "node:assert/strict";
import { createRequire } from "module";
import net from "node:net";

const [testsDir, given, shots, hostsArg, ...wanted] = process.argv.slice(2);
let address = given;
// TRASKEL_UI_RELAY: a Unix socket that leads to the server, for a browser in
// a network namespace of its own; the page is opened through a loopback port
// that forwards there.
if (process.env.TRASKEL_UI_RELAY) {
  const forward = net.createServer((socket) => {
    const server = net.connect(process.env.TRASKEL_UI_RELAY);
    socket.pipe(server).pipe(socket);
    const end = () => { socket.destroy(); server.destroy(); };
    socket.on("error", end);
    server.on("error", end);
  });
  await new Promise((resolve) => forward.listen(0, "127.0.0.1", resolve));
  forward.unref();
  const url = new URL(given);
  url.port = String(forward.address().port);
  address = url.toString();
}
const { chromium } = createRequire(testsDir + "/")("playwright-core");
const hosts = JSON.parse(hostsArg || "[]");
const wait = { timeout: 30000 };
console.log("node " + process.version);

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update",
         "--disable-sync"],
});

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error: " + e.message));
  return page;
}

// What the page shows, for a failure's message.
async function shown(page) {
  return page.evaluate(() => ({
    problem: document.getElementById("problem").textContent,
    state: document.getElementById("state").textContent,
    promptHidden: document.getElementById("prompt").hidden,
    outcome: document.getElementById("outcome").textContent,
    log: document.getElementById("log").textContent.slice(-1500),
  })).catch((e) => ({ unreadable: String(e) }));
}

const visible = (page, selector) => page.locator(selector).isVisible();

async function openForm(page) {
  await page.goto(address);
  await page.waitForSelector('#version option[value="7.1.2"]', { ...wait, state: "attached" });
}

// Fills host i of the form (adding it) through the page's fields.
async function fillHost(page, i, host, roles) {
  await page.click("#add-host");
  await page.fill(`#f-hosts-${i}-hostname`, host.hostname);
  await page.fill(`#f-hosts-${i}-ssh-user`, host.user);
  if (host.identity) await page.fill(`#f-hosts-${i}-ssh-private_key`, host.identity);
  for (const [j, [role, port]] of roles.entries()) {
    await page.click(`#f-hosts-${i}-add-node`);
    await page.selectOption(`#f-hosts-${i}-nodes-${j}-role`, role);
    if (port) await page.fill(`#f-hosts-${i}-nodes-${j}-config-port`, String(port));
  }
}

async function fillCluster(page, rootPassword) {
  await page.selectOption("#version", "6.8.0");
  await page.fill("#root-password", rootPassword);
  await fillHost(page, 0, hosts[0], [["Master", 3306]]);
  await fillHost(page, 1, hosts[1], [["Leaf", 3307]]);
  await fillHost(page, 2, hosts[2], [["Leaf", 3307]]);
}

const messageOf = (page, path) => page.textContent(`[data-error="${path}"]`);
const noPrompt = async (page) => {
  assert.equal(await visible(page, "#answer"), false, "the answer box shows with no prompt waiting");
  assert.equal(await visible(page, "#choice"), false, "the yes/no buttons show with no prompt waiting");
};

const scenarios = {
  // An address without its token says so, and where the right one is.
  async "no-token"(page) {
    await page.goto(address.replace(/#.*$/, ""));
    await page.waitForSelector("#no-token", { ...wait, state: "visible" });
    const text = await page.textContent("#no-token");
    assert.match(text, /lacks its token/);
    assert.match(text, /plenk-deploy ui/);
    assert.equal(await visible(page, "#describe"), false);
    assert.doesNotMatch(await page.textContent("body"), /invalid key size/);
  },

  // What the server would refuse is refused in the page, beside the field,
  // and nothing is submitted.
  async refused(page) {
    let posted = 0;
    page.on("request", (r) => { if (r.method() === "POST") posted++; });
    await openForm(page);
    assert.equal(await page.locator("#hosts fieldset").count(), 0, "the form starts with hosts");
    await page.click("#submit");
    assert.match(await messageOf(page, "hosts"), /Add the cluster's hosts/);
    await fillHost(page, 0, { hostname: "", user: "admin" }, [["Master", 3306], ["Leaf", 3306]]);
    await fillHost(page, 1, { hostname: "db-two", user: "admin" }, [["Master", 70000]]);
    await page.fill("#f-hosts-1-ssh-port", "0");
    await page.click("#submit");
    assert.match(await messageOf(page, "hosts.0.hostname"), /Enter the host's name or address/);
    assert.match(await messageOf(page, "hosts.0.nodes.1.config.port"), /Port 3306 is already the port of node 1/);
    assert.match(await messageOf(page, "hosts.1.nodes.0.role"), /one master/);
    assert.match(await messageOf(page, "hosts.1.nodes.0.config.port"), /from 1 to 65535/);
    assert.match(await messageOf(page, "hosts.1.ssh.port"), /from 1 to 65535/);
    assert.equal(await page.getAttribute("#f-hosts-0-hostname", "aria-invalid"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.id), "f-hosts-0-hostname",
                 "the first marked field has the focus");
    // A version and a package file: one of them.
    await page.selectOption("#version", "7.1.2");
    await page.fill("#package-file", "/srv/pkg/quarneldb-server.deb");
    assert.match(await messageOf(page, "dravik_server_file_path"), /a version or a package file, not both/);
    await page.screenshot({ path: shots + "/refused.png", fullPage: true });
    await page.fill("#package-file", "");
    assert.equal(await messageOf(page, "dravik_server_file_path"), "");
    // A mended field loses its message as it is typed.
    await page.fill("#f-hosts-0-hostname", "db-one");
    assert.equal(await messageOf(page, "hosts.0.hostname"), "");
    assert.equal(posted, 0, "a refused description reached the server");
  },

  // The form for the three hosts, an edit in the JSON view, Enter to submit,
  // a yes/no prompt and a password prompt answered, the final state shown.
  async deploy(page) {
    await openForm(page);
    await fillCluster(page, "secret-root");
    await page.screenshot({ path: shots + "/form.png", fullPage: true });
    // Every field has its label, and Tab reaches every control of the form.
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll("input, select, textarea")]
      .filter((e) => e.labels.length === 0).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    await page.focus("#view-form");
    const reached = [];
    for (let i = 0; i < 200 && reached[reached.length - 1] !== "submit"; i++) {
      await page.keyboard.press("Tab");
      reached.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
    }
    for (const id of ["version", "root-password", "high-availability", "f-hosts-0-hostname", "f-hosts-0-ssh-private_key",
                      "f-hosts-2-nodes-0-role", "f-hosts-2-nodes-0-config-port", "f-hosts-2-add-node", "add-host",
                      "submit"]) {
      assert.ok(reached.includes(id), `Tab does not reach ${id}: ${reached}`);
    }
    // The YAML view is the cluster file: its own checks apply.
    await page.click("#view-yaml");
    const yaml = await page.inputValue("#raw");
    assert.match(yaml, new RegExp(`hostname: ${hosts[0].hostname}\n`));
    assert.doesNotMatch(yaml, /secret-root|root_password/);
    await page.fill("#raw", yaml.replace("role: Leaf", "role: leaf").replace("hosts:", "hostz: []\nhosts:"));
    assert.match(await page.textContent("#raw-error"), /has no key hostz/);
    await page.click("#view-form");
    assert.equal(await visible(page, "#raw-view"), true, "a refused text left its view");
    await page.fill("#raw", yaml.replace("role: Leaf", "role: leaf").replace("user: trsudo", "user: yaml-user"));
    await page.click("#view-form");
    assert.equal(await page.inputValue("#f-hosts-1-nodes-0-role"), "Leaf");
    assert.equal(await page.inputValue("#f-hosts-0-ssh-user"), "yaml-user");
    await page.fill("#f-hosts-0-ssh-user", hosts[0].user);
    // The JSON view is the same description, without the password.
    await page.click("#view-json");
    const raw = JSON.parse(await page.inputValue("#raw"));
    assert.equal(raw.hosts.length, 3);
    assert.equal(raw.hosts[0].hostname, hosts[0].hostname);
    assert.equal(raw.hosts[2].nodes[0].role, "Leaf");
    assert.equal(raw.root_password, undefined, "the JSON view shows the root password");
    raw.hosts[2].nodes[0].config.port = 3308;
    raw.allow_duplicate_host_fingerprints = true;
    await page.fill("#raw", JSON.stringify(raw, null, 2));
    await page.click("#view-form");
    assert.equal(await page.inputValue("#f-hosts-2-nodes-0-config-port"), "3308");
    // Enter in a field submits the form.
    await page.focus("#f-hosts-0-ssh-user");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#run", { ...wait, state: "visible" });

    // A yes/no question: two buttons, its default the one its text marks,
    // and the lines that lead to the question above it.
    await page.waitForSelector("#choice-no", { ...wait, state: "visible" });
    assert.equal(await page.textContent("#prompt-text"), "Would you like to continue?");
    const context = await page.textContent("#prompt-context");
    assert.ok(await visible(page, "#prompt-context"), "the question shows without what leads to it");
    assert.match(context, /^Some issues occurred while validating environment\nFor more information/);
    assert.match(context, /Some checks have failed: transparentHugepageChecker$/);
    assert.doesNotMatch(context, /Name or service not known|Registered hosts/);
    assert.match(await page.textContent("#choice-no"), /default/);
    assert.doesNotMatch(await page.textContent("#choice-yes"), /default/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "choice-no");
    assert.equal(await visible(page, "#answer"), false, "a yes/no question shows the text box");
    const steps = await page.locator("#steps li").allTextContents();
    assert.ok(steps.length >= 3, "the plan's steps: " + steps);
    assert.match(steps[0], /Register Hosts.*done/);
    assert.match(steps[1], /running/);
    const log = await page.textContent("#log");
    assert.doesNotMatch(log, /\\r|\r/, "a carriage return shows in the log");
    assert.doesNotMatch(log, /browser_test\.cpp:\d+/, "a caller line shows without the verbose switch");
    assert.match(log, /Name or service not known\n/);
    await page.check("#verbose");
    assert.match(await page.textContent("#log"), /browser_test\.cpp:\d+ Could not load the snapshot/);
    await page.uncheck("#verbose");
    await page.screenshot({ path: shots + "/prompt.png", fullPage: true });
    await page.click("#choice-yes");

    await page.waitForSelector("#answer-text[type=password]", { ...wait, state: "visible" });
    assert.equal(await visible(page, "#choice"), false);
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
    await page.keyboard.press("Enter");
    await answered;
    release();
    await page.waitForSelector("#answer-text[type=text]", { ...wait, state: "visible" });
    await page.fill("#answer-text", "blue cluster");
    await page.keyboard.press("Enter");

    await page.waitForSelector("#state.success", wait);
    await noPrompt(page);
    for (const s of await page.locator("#steps li").allTextContents()) assert.match(s, /done/);
    assert.match(await page.textContent("#final-state"), /Nodes/);
    // An answered prompt ends its line, as the answer's Enter ends it on a terminal.
    assert.match(await page.textContent("#log"), /\[y\/N\]: \nsudo password for h1: \nName of the cluster: \n/);
    assert.match(await page.textContent("#elapsed"), /\d+ s/);
    // Tables keep their lines: the wide one scrolls sideways.
    assert.ok(await page.evaluate(() => {
      const log = document.getElementById("log");
      return log.scrollWidth > log.clientWidth + 50;
    }), "a wide table wraps in the log");
    await page.screenshot({ path: shots + "/success.png", fullPage: true });
    // The way back keeps the description.
    await page.click("#back");
    assert.equal(await page.inputValue("#f-hosts-2-nodes-0-config-port"), "3308");
  },

  // A failed run goes back to the description with the edits kept, also
  // over a reload (which forgets the password only).
  async failed(page) {
    await openForm(page);
    await fillCluster(page, "fail");
    await page.fill("#f-hosts-1-ssh-user", "edited-user");
    await page.click("#submit");
    await page.waitForSelector("#state.error", wait);
    await noPrompt(page);
    assert.match(await page.textContent("#outcome"), /the master aggregator could not be created/);
    assert.match(await page.textContent("#log"), /Rollback succeeded/);
    const steps = await page.locator("#steps li").allTextContents();
    assert.match(steps[0], /Register Hosts.*rolled back/);
    assert.match(steps[1], /Create Master Node.*failed/);
    assert.match(steps[2], /not run/);
    await page.screenshot({ path: shots + "/error.png", fullPage: true });
    await page.click("#back");
    assert.equal(await visible(page, "#describe"), true);
    assert.equal(await page.inputValue("#f-hosts-1-ssh-user"), "edited-user");
    assert.equal(await page.inputValue("#root-password"), "fail");
    await page.reload();
    await page.waitForSelector("#f-hosts-1-ssh-user", wait);
    assert.equal(await page.inputValue("#f-hosts-1-ssh-user"), "edited-user");
    assert.equal(await page.inputValue("#f-hosts-2-hostname"), hosts[2].hostname);
    assert.equal(await page.inputValue("#root-password"), "", "the password was kept in the session's storage");
    assert.ok(!JSON.stringify(await page.evaluate(() => ({ ...sessionStorage }))).includes("fail"));
  },

  // A run whose nodes fail: the step list follows the run's order (nodes
  // before high availability, whatever the plan's order), marks the step
  // whose failure line came, and shows what the rollback took back.
  async "rolled-back"(page) {
    await openForm(page);
    await fillCluster(page, "fail-nodes");
    await page.click("#submit");
    await page.waitForSelector("#state.error", wait);
    const steps = await page.locator("#steps li").allTextContents();
    const expected = [
      [/^Register Hosts/, "rolled back"], [/^Create Master Node/, "rolled back"], [/^Bootstrap MA/, "rolled back"],
      [/^Create Node/, "failed"], [/enable-high-availability/, "not run"], [/^Add Leaves/, "not run"],
    ];
    assert.equal(steps.length, expected.length, "steps: " + steps);
    expected.forEach(([title, state], i) => {
      assert.match(steps[i], title, "steps: " + steps);
      assert.ok(steps[i].endsWith(" " + state), `step ${i + 1} is "${steps[i]}", not ${state}`);
    });
    assert.equal(await page.locator("#steps li.failed").count(), 1);
    await page.screenshot({ path: shots + "/rolled-back.png", fullPage: true });
  },

  // A host that SSH does not reach: the error keeps its line breaks, leads
  // with the host and what ssh said, and the way back marks the host.
  async unreachable(page) {
    await openForm(page);
    await fillCluster(page, "unreachable");
    await page.click("#submit");
    await page.waitForSelector("#state.error", wait);
    assert.equal(await page.textContent("#outcome .lead"), `Host ${hosts[1].hostname} cannot be reached over SSH. ssh says:`);
    const cause = await page.innerText("#outcome pre.cause");
    assert.match(cause, /^@+\n@ +WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! +@\n@+\nIT IS POSSIBLE/);
    assert.match(cause, /\nHost key verification failed\.$/);
    assert.doesNotMatch(cause, /ControlMaster|exit status/);
    // The whole error is one click away, with its line breaks.
    assert.equal(await visible(page, "#outcome details pre"), false);
    await page.click("#outcome details summary");
    assert.match(await page.innerText("#outcome details pre"), /^SSH Master process failed to start:\nError: error running/);
    await page.screenshot({ path: shots + "/unreachable.png", fullPage: true });
    await page.click("#back");
    assert.match(await messageOf(page, "hosts.1.hostname"),
                 /could not reach this host over SSH: WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!$/);
    assert.equal(await page.getAttribute("#f-hosts-1-hostname", "aria-invalid"), "true");
    assert.equal(await messageOf(page, "hosts.0.hostname"), "");
    await page.screenshot({ path: shots + "/unreachable-marked.png", fullPage: true });
  },

  // A site without the release service: the package file from the form
  // reaches the server as the cluster file's key.
  async package(page) {
    await openForm(page);
    await fillHost(page, 0, hosts[0], [["Master", 3306]]);
    await page.fill("#root-password", "package");
    await page.fill("#package-file", "/srv/pkg/quarneldb-server-8.5.10.deb");
    await page.click("#view-yaml");
    assert.match(await page.inputValue("#raw"), /^dravik_server_file_path: \/srv\/pkg\/quarneldb-server-8\.5\.10\.deb$/m);
    await page.click("#view-form");
    assert.equal(await page.inputValue("#package-file"), "/srv/pkg/quarneldb-server-8.5.10.deb");
    await page.click("#submit");
    await page.waitForSelector("#state.error", wait);
  },

  // The test world's hosts described in the form and set up by the real
  // engine; each prompt of the run is answered in the page (only when named).
  async world(page) {
    await page.goto(address);
    await page.waitForFunction(() => !document.getElementById("version").textContent.includes("loading"), null, wait);
    for (const [i, host] of hosts.entries()) await fillHost(page, i, host, [[i ? "Leaf" : "Master", i ? 3307 : 3306]]);
    await page.check("#skip-install");
    await page.check("#skip-validate-env");
    await page.focus("#f-hosts-2-hostname");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#run", { ...wait, state: "visible" });
    let answered = 0;
    for (;;) {
      const what = await (await page.waitForFunction(() => {
        const state = document.getElementById("state").className;
        if (state === "success" || state === "error") return state;
        if (!document.getElementById("answer").hidden) return document.getElementById("answer-text").type;
        if (!document.getElementById("choice").hidden) return "choice";
        return false;
      }, null, { timeout: 180000 })).jsonValue();
      if (what === "success" || what === "error") break;
      assert.ok(answered < 10, "the run keeps asking");
      answered++;
      if (what === "choice") {
        await page.click("#choice-yes");
      } else {
        assert.equal(what, "password", "a text prompt: " + (await page.textContent("#prompt-text")));
        await page.fill("#answer-text", "secret-root");
        await page.keyboard.press("Enter");
      }
    }
    assert.equal(await page.textContent("#state"), "success", await page.textContent("#outcome"));
    assert.ok(answered >= 1, "no prompt was answered");
    await noPrompt(page);
    for (const s of await page.locator("#steps li").allTextContents()) assert.match(s, /done/);
    const final = await page.textContent("#final-state");
    for (const host of hosts) assert.ok(final.includes(host.hostname), "the final state lacks " + host.hostname);
    assert.doesNotMatch(await page.textContent("#log"), /\.cpp:\d+ /);
    await page.screenshot({ path: shots + "/world-success.png", fullPage: true });
  },
};

let failed = false;
for (const [name, run] of Object.entries(scenarios)) {
  if (wanted.length ? !wanted.includes(name) : name === "world") continue;
  const page = await newPage();
  try {
    await run(page);
    console.log("passed " + name);
  } catch (e) {
    failed = true;
    console.log(`FAILED ${name}: ${e.stack || e}\nthe page showed ${JSON.stringify(await shown(page))}`);
    await page.screenshot({ path: `${shots}/failure-${name}.png`, fullPage: true }).catch(() => {});
  } finally {
    await page.context().close();
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
