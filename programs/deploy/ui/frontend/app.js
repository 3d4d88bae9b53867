// The set-up page: the token comes from the address after "#"; every API
// call carries it sealed with itself, and every body is sealed with it
// (AES-256-GCM: 12-byte nonce, ciphertext, tag).
import { gcm } from "./vendor/noble-ciphers/aes.js";
import { emptyDescription, fromFile, fromText, keepSecrets, toText, validate, withoutSecrets } from "./describe.js";
import { addHost, applyField, renderForm, showErrors } from "./form.js";
import { asTerminal, elapsedText, finalState, logText, pendingPrompt, steps, unreachableHost, visibleChunks }
  from "./run.js";

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();

function fromBase64(text) {
  try {
    return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  } catch (_) {
    return new Uint8Array(0);
  }
}

function toBase64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

const token = fromBase64(decodeURIComponent(location.hash.slice(1)));

function seal(plain) {
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const sealed = gcm(token, nonce).encrypt(plain);
  const out = new Uint8Array(nonce.length + sealed.length);
  out.set(nonce);
  out.set(sealed, nonce.length);
  return out;
}

class APIError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

async function api(method, path, body) {
  const init = { method, headers: { Authorization: "Bearer " + toBase64(seal(token)) } };
  // A call that changes something always carries a sealed body, an empty
  // answer too: the server refuses such a call without one.
  if (body !== undefined) init.body = seal(encoder.encode(body));
  const res = await fetch("/api/deploy" + path, init);
  const text = await res.text();
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (_) {
    // The server's own refusal, outside the API's envelope.
    throw new APIError(`The server answered ${res.status}: ${text.trim() || res.statusText}`, 0);
  }
  if (answer.error) {
    // The server refuses a token that is not its own.
    if (answer.error.errCode === 5) {
      throw new APIError("The server does not take this address's token: open the address that " +
                         "plenk-deploy ui printed when it started (each start prints a new one).", 5);
    }
    throw new APIError(answer.error.message, answer.error.errCode);
  }
  return answer.data;
}

function problem(text) {
  $("problem").textContent = text;
  $("problem").hidden = !text;
}

// --- the description, kept over a reload without its passwords ---

const STORED = "traskel-deploy-description";
const STORED_RUN = "traskel-deploy-run";
let description = emptyDescription();
let checked = false; // messages show once the person tried to submit
// "form", or the text view: "json" or "yaml".
let view = "form";

function load() {
  try {
    const text = sessionStorage.getItem(STORED);
    if (text) {
      const read = fromText(text);
      if (read.description) description = read.description;
    }
  } catch (_) {
    // No storage: the page starts empty.
  }
}

function save() {
  try {
    sessionStorage.setItem(STORED, JSON.stringify(withoutSecrets(description)));
  } catch (_) {
    // Without storage a reload starts empty.
  }
}

function recheck() {
  if (checked) showErrors(validate(description));
}

function formChanged(structural, focusId) {
  save();
  if (structural) {
    renderForm(description, formChanged);
    if (focusId && $(focusId)) $(focusId).focus();
  }
  recheck();
}

$("form-view").addEventListener("input", (ev) => {
  if (!ev.target.dataset.path) return;
  applyField(description, ev.target);
  formChanged(false);
});
$("form-view").addEventListener("change", (ev) => {
  if (!ev.target.dataset.path || ev.target.tagName !== "SELECT") return;
  applyField(description, ev.target);
  formChanged(false);
});

$("add-host").addEventListener("click", () => {
  const focus = addHost(description);
  formChanged(true, focus);
});

// The text views: what they show is the description; an edit that reads as
// one replaces it.
function takeText() {
  const read = fromText($("raw").value, view);
  if (read.error) {
    $("raw-error").textContent = read.error;
    $("raw").focus();
    return false;
  }
  description = keepSecrets(read.description, description);
  save();
  return true;
}

function showView(next) {
  if (view !== "form" && next !== view && !takeText()) return;
  view = next;
  $("raw-error").textContent = "";
  if (view === "form") renderForm(description, formChanged);
  else {
    $("raw").value = toText(description, view);
    $("raw-label").textContent = `The cluster file's keys as ${view === "yaml" ? "YAML" : "JSON"}`;
  }
  $("form-view").hidden = view !== "form";
  $("raw-view").hidden = view === "form";
  for (const v of ["form", "json", "yaml"]) $("view-" + v).setAttribute("aria-pressed", String(v === view));
  recheck();
}

for (const v of ["form", "json", "yaml"]) $("view-" + v).addEventListener("click", () => showView(v));
$("raw").addEventListener("input", () => {
  const read = fromText($("raw").value, view);
  $("raw-error").textContent = read.error || "";
  if (read.description) {
    description = keepSecrets(read.description, description);
    save();
  }
});
$("load").addEventListener("change", async () => {
  const file = $("load").files[0];
  if (!file) return;
  const text = await file.text();
  $("load").value = "";
  const read = fromFile(text);
  if (view !== read.format) {
    view = "form";
    showView(read.format);
  }
  $("raw").value = text;
  $("raw").dispatchEvent(new Event("input"));
});

async function loadVersions() {
  const select = $("version");
  const latest = new Option("the newest release", "");
  try {
    const data = await api("GET", "/versions");
    select.replaceChildren(latest, ...(data.versions || []).map((v) => new Option(v, v)));
  } catch (e) {
    select.replaceChildren(latest);
    $("version-hint").textContent = "The version list is unavailable (" + e.message + "): the newest release " +
      "is installed, or the version the JSON view names, or the package file below.";
    if (e.code === 5) problem(e.message);
  }
  renderForm(description, formChanged);
}

$("describe").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  problem("");
  if (view !== "form" && !takeText()) return;
  checked = true;
  const errors = validate(description);
  if (errors.size) {
    if (view !== "form") showView("form");
    const first = showErrors(errors);
    problem("The description needs changes before the set-up: see the marked fields.");
    if (first) (first.matches("input, select") ? first : $("add-host")).focus();
    return;
  }
  showErrors(errors);
  try {
    const data = await api("POST", "/clusters", JSON.stringify(description));
    startRun(data.deployId);
  } catch (e) {
    problem(e.message);
  }
});

// --- the run ---

let deployId = "";
let lastRecord = null;
let timer = 0;
// Answers being sent and sent: a record asked for before an answer has been
// taken may still show the prompt that the answer closes.
let answerTurn = 0;
let answering = false;

function startRun(id) {
  deployId = id;
  lastRecord = null;
  try {
    sessionStorage.setItem(STORED_RUN, id);
  } catch (_) {
    // The run is not resumed after a reload.
  }
  $("log").replaceChildren();
  $("deploy-id").textContent = id;
  $("state").textContent = "";
  $("state").className = "";
  $("outcome").replaceChildren();
  unreachableMark = null;
  $("final").hidden = true;
  $("back").hidden = true;
  $("vistrel").hidden = true;
  hidePrompt();
  $("describe").hidden = true;
  $("run").hidden = false;
  clearInterval(timer);
  timer = setInterval(showElapsed, 1000);
  poll();
}

function backToDescription() {
  clearInterval(timer);
  try {
    sessionStorage.removeItem(STORED_RUN);
  } catch (_) {
    // Nothing kept.
  }
  deployId = "";
  $("run").hidden = true;
  $("describe").hidden = false;
  showView(view);
  if (unreachableMark && view === "form") {
    const first = unreachableMark.cause.split("\n").filter((l) => !/^@+$/.test(l.trim()))[0] || "";
    showErrors(new Map([[`hosts.${unreachableMark.index}.hostname`,
      "The set-up could not reach this host over SSH: " + first.replace(/^@\s*|\s*@$/g, "")]]));
  }
  unreachableMark = null;
  $("submit").focus();
}
$("back").addEventListener("click", backToDescription);

function showElapsed() {
  const chunks = (lastRecord && lastRecord.logChunks) || [];
  if (!chunks.length) return;
  const running = lastRecord.status.state === "running";
  const end = running ? Date.now() / 1000 : chunks[chunks.length - 1].timestamp;
  $("elapsed").textContent = elapsedText(end - chunks[0].timestamp);
}

function renderLog(chunks) {
  const log = $("log");
  const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  const shown = visibleChunks(chunks, $("verbose").checked);
  // Each part keeps its source's colour.
  log.replaceChildren(...shown.map((c) =>
    Object.assign(document.createElement("span"), { className: c.source, textContent: asTerminal(c.text) })));
  if (atEnd) log.scrollTop = log.scrollHeight;
}

function renderSteps(text, state) {
  const list = steps(text, state);
  $("steps").replaceChildren(...list.map((s) => {
    const li = document.createElement("li");
    li.className = s.state;
    li.textContent = s.title;
    const mark = document.createElement("span");
    mark.className = "step-state";
    mark.textContent = { done: "done", running: "running", failed: "failed", pending: "to do",
      skipped: "not run", undoing: "being rolled back", undone: "rolled back",
      "undo-failed": "rollback failed" }[s.state];
    li.append(" ", mark);
    return li;
  }));
}

function hidePrompt() {
  $("prompt").hidden = true;
  $("choice").hidden = true;
  $("answer").hidden = true;
}

function showPrompt(text, status) {
  const p = pendingPrompt(text);
  $("prompt-context").textContent = p.context;
  $("prompt-context").hidden = !p.context;
  $("prompt-text").textContent = p.text;
  $("prompt").hidden = false;
  if (p.yesNo && status.stdinBlockedType !== "password") {
    $("answer").hidden = true;
    $("choice").hidden = false;
    $("choice-no").hidden = !p.answers.includes("no");
    for (const [id, answer] of [["choice-yes", "yes"], ["choice-no", "no"]]) {
      const isDefault = answer === p.defaultAnswer;
      $(id).classList.toggle("primary", isDefault);
      $(id).textContent = (answer === "yes" ? "Yes" : "No") + (isDefault ? " (default)" : "");
    }
    $(p.defaultAnswer === "no" ? "choice-no" : "choice-yes").focus();
  } else {
    $("choice").hidden = true;
    const input = $("answer-text");
    const password = status.stdinBlockedType === "password";
    input.type = password ? "password" : "text";
    $("answer-label").textContent = password ? "Password" : "Answer";
    input.value = "";
    $("answer").hidden = false;
    input.focus();
  }
}

// The hosts of the description as a failure may name them.
function describedHosts() {
  return (description.hosts || []).map((h, i) => ({
    hostname: h.hostname || "",
    names: [h.hostname, h.ssh && h.ssh.host].filter((n) => typeof n === "string" && n.trim()),
    index: i,
  }));
}

// A host the run could not reach: marked in the description on the way back.
let unreachableMark = null;

// The run's error with its line breaks; a host that SSH did not reach leads
// with the host and what ssh said, the whole error below.
function showFailure(message) {
  const out = $("outcome");
  const hosts = describedHosts();
  const u = unreachableHost(message, hosts);
  if (!u) {
    out.textContent = message;
    return;
  }
  const host = hosts.find((h) => h.hostname === u.host);
  unreachableMark = host ? { index: host.index, cause: u.cause } : null;
  const lead = document.createElement("p");
  lead.className = "lead";
  lead.textContent = u.host ? `Host ${u.host} cannot be reached over SSH. ssh says:` :
    "A host cannot be reached over SSH. ssh says:";
  const cause = Object.assign(document.createElement("pre"), { className: "cause", textContent: u.cause });
  const whole = document.createElement("details");
  whole.append(Object.assign(document.createElement("summary"), { textContent: "The whole error" }),
    Object.assign(document.createElement("pre"), { textContent: message }));
  out.replaceChildren(lead, cause, whole);
}

// `current`: no answer was on its way while the record was asked for, so
// the prompt it shows, if any, still waits.
function render(record, current) {
  lastRecord = record;
  const chunks = record.logChunks || [];
  renderLog(chunks);
  const text = logText(chunks, false);
  const status = record.status;
  $("state").textContent = status.state;
  $("state").className = status.state;
  renderSteps(text, status.state);
  showElapsed();
  const wanted = status.state === "running" && status.stdinBlocked;
  if (!current && status.state === "running") {
    // The prompt stays as the answer left it: hidden, or shown again if the
    // answer failed.
  } else if (wanted && $("prompt").hidden) {
    showPrompt(text, status);
  } else if (!wanted) {
    hidePrompt();
  }
  if (status.state !== "running") {
    clearInterval(timer);
    $("back").hidden = false;
  }
  if (status.state === "error") showFailure(status.errorMessage || "The set-up failed.");
  if (status.state === "success") {
    $("outcome").textContent = "The cluster is set up.";
    const state = finalState(text);
    $("final-state").textContent = state;
    $("final").hidden = !state;
    const vistrel = window.TRASKEL_UI && window.TRASKEL_UI.vistrel;
    if (vistrel) {
      $("vistrel-link").href = vistrel;
      $("vistrel").hidden = false;
    }
  }
  return status.state === "running";
}

async function poll() {
  const id = deployId;
  const turn = answering ? -1 : answerTurn;
  try {
    const record = await api("GET", "/clusters/" + id);
    if (id !== deployId) return;
    const going = render(record, turn === answerTurn && !answering);
    if (going) setTimeout(poll, 1000);
  } catch (e) {
    if (id !== deployId) return;
    if (e.code === 2 || e.code === 3) {
      // A run of an earlier start of the server: its description is kept.
      problem("The run " + id + " is unknown to the server (it was restarted): set the cluster up again.");
      backToDescription();
      return;
    }
    problem(e.message);
    setTimeout(poll, 2000);
  }
}

$("verbose").addEventListener("change", () => {
  if (lastRecord) renderLog(lastRecord.logChunks || []);
});

async function answer(text) {
  hidePrompt();
  answering = true;
  answerTurn++;
  try {
    await api("POST", "/clusters/" + deployId + "/stdin", text);
    problem("");
  } catch (e) {
    problem(e.message);
    if (lastRecord) showPrompt(logText(lastRecord.logChunks || [], false), lastRecord.status);
  } finally {
    answering = false;
    answerTurn++;
  }
}

$("answer").addEventListener("submit", (ev) => {
  ev.preventDefault();
  answer($("answer-text").value.replace(/[\r\n]/g, ""));
});
$("choice-yes").addEventListener("click", () => answer("y"));
$("choice-no").addEventListener("click", () => answer("n"));

// --- the start ---

if (window.TRASKEL_UI && window.TRASKEL_UI.expires) {
  $("expiry").textContent = "This server stops at " + window.TRASKEL_UI.expires + ".";
}
if (![16, 24, 32].includes(token.length)) {
  $("no-token").hidden = false;
} else {
  load();
  let resumed = "";
  try {
    resumed = sessionStorage.getItem(STORED_RUN) || "";
  } catch (_) {
    // Nothing to resume.
  }
  $("describe").hidden = false;
  loadVersions();
  if (resumed) startRun(resumed);
  else showView("form");
}
