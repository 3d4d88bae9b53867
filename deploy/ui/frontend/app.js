// The set-up page: the token comes from the address after "#"; every API
// call carries it sealed with itself, and every body is sealed with it
// (AES-256-GCM: 12-byte nonce, ciphertext, tag).
import { gcm } from "./vendor/noble-ciphers/aes.js";

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();

function fromBase64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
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

async function api(method, path, body) {
  const init = { method, headers: { Authorization: "Bearer " + toBase64(seal(token)) } };
  // A call that changes something always carries a sealed body, an empty
  // answer too: the server refuses such a call without one.
  if (body !== undefined) init.body = seal(encoder.encode(body));
  const res = await fetch("/api/deploy" + path, init);
  const answer = await res.json();
  if (answer.error) throw new Error(answer.error.message);
  return answer.data;
}

function problem(text) {
  $("problem").textContent = text;
  $("problem").hidden = !text;
}

const template = (version) => ({
  dravik_server_version: version || undefined,
  root_password: "",
  high_availability: false,
  hosts: [
    { hostname: "host1", ssh: { user: "admin" }, nodes: [{ role: "Master", config: { port: 3306 } }] },
    { hostname: "host2", ssh: { user: "admin" }, nodes: [{ role: "Leaf", config: { port: 3307 } }] },
    { hostname: "host3", ssh: { user: "admin" }, nodes: [{ role: "Leaf", config: { port: 3307 } }] },
  ],
});

async function loadVersions() {
  const select = $("version");
  try {
    const data = await api("GET", "/versions");
    select.replaceChildren(...(data.versions || []).map((v) => new Option(v, v)));
    if (!select.options.length) select.append(new Option("no version available", ""));
  } catch (e) {
    select.replaceChildren(new Option("versions unavailable", ""));
    problem("Cannot list versions: " + e.message);
  }
  $("description").value = JSON.stringify(template(select.value), null, 2);
}

$("version").addEventListener("change", () => {
  try {
    const d = JSON.parse($("description").value);
    d.dravik_server_version = $("version").value || undefined;
    $("description").value = JSON.stringify(d, null, 2);
  } catch (_) {
    // A description being edited stays as it is.
  }
});

let deployId = "";
let shown = 0;
// Answers being sent and sent: a record asked for before an answer has been
// taken may still show the prompt that the answer closes.
let answerTurn = 0;
let answering = false;

// `current`: no answer was on its way while the record was asked for, so
// the prompt it shows, if any, still waits.
function render(record, current) {
  const log = $("log");
  const chunks = record.logChunks || [];
  for (; shown < chunks.length; shown++) {
    const span = document.createElement("span");
    span.className = chunks[shown].source;
    span.textContent = chunks[shown].output;
    log.append(span);
  }
  log.scrollTop = log.scrollHeight;
  const status = record.status;
  $("state").textContent = status.state;
  $("state").className = status.state;
  const form = $("answer");
  const input = $("answer-text");
  const wanted = status.state === "running" && status.stdinBlocked;
  if (!current && status.state === "running") {
    // The box stays as the answer left it: hidden, or shown again if the
    // answer failed.
  } else if (wanted && form.hidden) {
    input.type = status.stdinBlockedType === "password" ? "password" : "text";
    $("answer-label").textContent = status.stdinBlockedType === "password" ? "Password" : "Answer";
    input.value = "";
    form.hidden = false;
    input.focus();
  } else if (!wanted) {
    form.hidden = true;
  }
  if (status.state === "error") $("outcome").textContent = status.errorMessage || "";
  if (status.state === "success") {
    $("outcome").textContent = "The cluster is set up.";
    const vistrel = window.TRASKEL_UI && window.TRASKEL_UI.vistrel;
    if (vistrel) {
      $("vistrel-link").href = vistrel;
      $("vistrel").hidden = false;
    }
  }
  return status.state === "running";
}

async function poll() {
  const turn = answering ? -1 : answerTurn;
  try {
    const record = await api("GET", "/clusters/" + deployId);
    const going = render(record, turn === answerTurn && !answering);
    if (going) setTimeout(poll, 1000);
  } catch (e) {
    problem(e.message);
    setTimeout(poll, 2000);
  }
}

$("answer").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const text = $("answer-text").value.replace(/[\r\n]/g, "");
  $("answer").hidden = true;
  answering = true;
  answerTurn++;
  try {
    await api("POST", "/clusters/" + deployId + "/stdin", text);
    problem("");
  } catch (e) {
    problem(e.message);
    $("answer").hidden = false;
  } finally {
    answering = false;
    answerTurn++;
  }
});

$("submit").addEventListener("click", async () => {
  problem("");
  try {
    const data = await api("POST", "/clusters", $("description").value);
    deployId = data.deployId;
    shown = 0;
    $("log").replaceChildren();
    $("deploy-id").textContent = deployId;
    $("describe").hidden = true;
    $("run").hidden = false;
    poll();
  } catch (e) {
    problem(e.message);
  }
});

if (window.TRASKEL_UI && window.TRASKEL_UI.expires) {
  $("expiry").textContent = "This server stops at " + window.TRASKEL_UI.expires + ".";
}
loadVersions();
