// The form over a description: a card per host with its nodes. Every field
// names its value's path in `data-path`, and its message sits beside it in
// the element whose `data-error` is that path.
import { ROLES, get, newHost, newNode, numberValue, set } from "./describe.js";

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

const idOf = (path) => "f-" + path.replace(/\./g, "-");

// One labelled field. `kind`: text, number, password, checkbox or a list of
// choices ([value, text]) for a select.
function field(d, path, label, kind = "text", hint = "") {
  const id = idOf(path);
  const errId = "err-" + id;
  const hintId = hint ? "hint-" + id : "";
  let input;
  const value = get(d, path);
  if (Array.isArray(kind)) {
    input = el("select", { id });
    for (const [v, text] of kind) input.append(new Option(text, v));
    const shown = value === undefined ? "" : String(value);
    if (![...input.options].some((o) => o.value === shown)) input.append(new Option(shown, shown));
    input.value = shown;
  } else if (kind === "checkbox") {
    input = el("input", { id, type: "checkbox" });
    input.checked = value === true;
  } else {
    input = el("input", { id, type: kind === "password" ? "password" : "text" });
    if (kind === "number") input.setAttribute("inputmode", "numeric");
    if (kind === "password") input.setAttribute("autocomplete", "new-password");
    else input.setAttribute("autocomplete", "off");
    input.value = value === undefined ? "" : String(value);
  }
  input.dataset.path = path;
  input.dataset.kind = Array.isArray(kind) ? "select" : kind;
  input.setAttribute("aria-describedby", [hintId, errId].filter(Boolean).join(" "));
  const wrap = el("div", { class: kind === "checkbox" ? "field check" : "field" });
  const labelEl = el("label", { for: id, text: label });
  if (kind === "checkbox") wrap.append(input, labelEl);
  else wrap.append(labelEl, input);
  if (hint) wrap.append(el("span", { class: "hint", id: hintId, text: hint }));
  wrap.append(el("span", { class: "field-error", id: errId, "data-error": path }));
  return wrap;
}

// The value a field holds, as the description keeps it.
export function fieldValue(input) {
  const kind = input.dataset.kind || (input.type === "checkbox" ? "checkbox" : "text");
  switch (kind) {
    case "checkbox":
      return input.checked;
    case "number":
      return numberValue(input.value);
    case "select":
      return /^\d+$/.test(input.value) ? Number(input.value) : input.value;
    default:
      return input.value;
  }
}

function nodeCard(d, i, j, onChange) {
  const at = `hosts.${i}.nodes.${j}`;
  const remove = el("button", { type: "button", class: "remove", text: "Remove node",
    "aria-label": `Remove node ${j + 1} of host ${i + 1}` });
  remove.addEventListener("click", () => {
    d.hosts[i].nodes.splice(j, 1);
    onChange(true, `f-hosts-${i}-add-node`);
  });
  const more = el("details", {}, el("summary", { text: "More node settings" }),
    field(d, `${at}.availability_group`, "Availability group", [["", "none"], ["1", "1"], ["2", "2"]],
      "Leaves only; group 2 with high availability."),
    field(d, `${at}.config.password`, "Root password of this node", "password", "Left empty: the cluster's."),
    field(d, `${at}.config.datadir`, "Data directory"),
    field(d, `${at}.config.auditlogsdir`, "Audit log directory"),
    field(d, `${at}.config.tracelogsdir`, "Trace log directory"),
    field(d, `${at}.config.plancachedir`, "Plan cache directory"),
    field(d, `${at}.config.baseinstalldir`, "Base directory of the node's files"),
    field(d, `${at}.config.bind_address`, "Bind address"),
    field(d, `${at}.config.disable_auto_restart`, "No automatic restart", "checkbox"),
    field(d, `${at}.no_start`, "Create without starting it", "checkbox"));
  return el("fieldset", { class: "node" }, el("legend", { text: `Node ${j + 1}` }),
    el("div", { class: "row" },
      field(d, `${at}.role`, "Role", [["", "choose…"], ...ROLES.map((r) => [r, r])]),
      field(d, `${at}.config.port`, "Port", "number", "Empty: the default.")),
    more, remove);
}

function hostCard(d, i, onChange) {
  const h = d.hosts[i];
  const at = `hosts.${i}`;
  const nodes = el("div", { class: "nodes" });
  (h.nodes || []).forEach((_, j) => nodes.append(nodeCard(d, i, j, onChange)));
  const addNode = el("button", { type: "button", id: `f-hosts-${i}-add-node`, text: "Add a node",
    "aria-label": `Add a node to host ${i + 1}` });
  addNode.addEventListener("click", () => {
    if (!Array.isArray(h.nodes)) h.nodes = [];
    h.nodes.push(newNode(d));
    onChange(true, idOf(`${at}.nodes.${h.nodes.length - 1}.role`));
  });
  const remove = el("button", { type: "button", class: "remove", text: "Remove host",
    "aria-label": `Remove host ${i + 1}` });
  remove.addEventListener("click", () => {
    d.hosts.splice(i, 1);
    onChange(true, "add-host");
  });
  const more = el("details", {}, el("summary", { text: "More host settings" }),
    field(d, `${at}.ssh.host`, "SSH address", "text", "Empty: the host's address."),
    field(d, `${at}.dravikctl_path`, "Path of dravikctl on the host"),
    field(d, `${at}.dravikctl_config_path`, "Path of dravikctl's configuration file"),
    field(d, `${at}.tar_install_dir`, "Directory for tar installs"));
  return el("fieldset", { class: "host" }, el("legend", { text: `Host ${i + 1}` }),
    el("div", { class: "row" },
      field(d, `${at}.hostname`, "Address", "text", "Name or IP address."),
      field(d, `${at}.ssh.user`, "SSH user"),
      field(d, `${at}.ssh.port`, "SSH port", "number", "Empty: 22 or the SSH configuration's."),
      field(d, `${at}.ssh.private_key`, "Identity file", "text", "Path of the private key on this machine.")),
    more, nodes, addNode, remove);
}

// Builds the hosts' cards and sets the cluster's fields from `d`.
// `onChange(structural, focusId)` is called after a host or node was added or
// removed.
export function renderForm(d, onChange) {
  document.getElementById("hosts").replaceChildren(...(d.hosts || []).map((_, i) => hostCard(d, i, onChange)));
  for (const input of document.querySelectorAll("#form-view .cluster [data-path]")) {
    const value = get(d, input.dataset.path);
    if (input.type === "checkbox") input.checked = value === true;
    else if (input.tagName === "SELECT") {
      const shown = value === undefined ? "" : String(value);
      if (![...input.options].some((o) => o.value === shown)) input.append(new Option(shown, shown));
      input.value = shown;
    } else input.value = value === undefined ? "" : String(value);
  }
}

export function addHost(d) {
  d.hosts.push(newHost());
  return idOf(`hosts.${d.hosts.length - 1}.hostname`);
}

// Applies a field's edit to `d`.
export function applyField(d, input) {
  set(d, input.dataset.path, fieldValue(input));
}

// Shows each message beside its field; the others are cleared. Returns the
// first field that has a message.
export function showErrors(errors) {
  let first = null;
  for (const slot of document.querySelectorAll("#form-view [data-error]")) {
    const text = errors.get(slot.dataset.error) || "";
    slot.textContent = text;
    const input = document.querySelector(`#form-view [data-path="${slot.dataset.error}"]`);
    if (input) {
      if (text) input.setAttribute("aria-invalid", "true");
      else input.removeAttribute("aria-invalid");
    }
    if (text && !first) {
      first = input || slot;
      // A message inside a closed "more settings" opens it.
      const details = slot.closest("details");
      if (details) details.open = true;
    }
  }
  return first;
}
