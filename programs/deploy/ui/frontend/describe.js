// The cluster description: the object the server takes (the cluster file's
// keys in their JSON form), the form that edits it, the checks the page can
// make before the server would refuse it, and its text for the JSON view.
//
// The form edits the object in place and leaves the keys it has no field for
// as they are, so a description loaded as JSON or YAML keeps them.
import { parse as parseYaml, stringify as stringifyYaml } from "./vendor/yaml/index.js";

export const ROLES = ["Master", "Aggregator", "Leaf"];

export function emptyDescription() {
  return { hosts: [] };
}

export function newHost() {
  return { hostname: "", ssh: {}, nodes: [] };
}

// The first node of a description is its master, the others leaves.
export function newNode(description) {
  const hasMaster = (description.hosts || []).some((h) => (h.nodes || []).some((n) => n.role === "Master"));
  return { role: hasMaster ? "Leaf" : "Master", config: {} };
}

// Keys of each record, as the server matches them (without regard to letter
// case): a description pasted with other letter case reaches the form.
const CLUSTER_KEYS = ["high_availability", "optimize", "optimize_options", "dravik_server_version",
  "dravik_server_file_path", "dravik_server_preinstalled_path", "skip_install", "skip_validate_env",
  "package_type", "root_password", "hosts", "allow_duplicate_host_fingerprints", "assert_clean_state",
  "SyncVariables"];
const HOST_KEYS = ["hostname", "localhost", "dravikctl_path", "dravikctl_config_path", "tar_install_dir",
  "tar_install_state", "ssh", "nodes"];
const SSH_KEYS = ["user", "host", "port", "private_key"];
const NODE_KEYS = ["register", "force_registration", "role", "availability_group", "no_start", "config",
  "variables"];
const NODE_ARGS_KEYS = ["auditlogsdir", "baseinstalldir", "configpath", "datadir", "disable_auto_restart",
  "password", "plancachedir", "port", "tracelogsdir", "bind_address", "ssl_fips_mode"];

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function canonicalKeys(value, keys) {
  if (!isObject(value)) return value;
  const byLower = new Map(keys.map((k) => [k.toLowerCase(), k]));
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    const known = keys.includes(k) ? k : byLower.get(k.toLowerCase());
    // An exact key wins over one that differs only in letter case.
    if (known && known !== k && Object.hasOwn(value, known)) continue;
    out[known || k] = v;
  }
  return out;
}

// A description read from text, with its keys as the form knows them.
export function normalise(value) {
  const d = canonicalKeys(value, CLUSTER_KEYS);
  if (Array.isArray(d.hosts)) {
    d.hosts = d.hosts.map((h) => {
      const host = canonicalKeys(h, HOST_KEYS);
      if (!isObject(host)) return host;
      if (host.ssh !== undefined) host.ssh = canonicalKeys(host.ssh, SSH_KEYS);
      if (Array.isArray(host.nodes)) {
        host.nodes = host.nodes.map((n) => {
          const node = canonicalKeys(n, NODE_KEYS);
          if (isObject(node) && node.config !== undefined) node.config = canonicalKeys(node.config, NODE_ARGS_KEYS);
          return node;
        });
      }
      return host;
    });
  }
  return d;
}

// Passwords never reach the JSON view or the session's storage: the form's
// password fields hold them.
export function withoutSecrets(d) {
  const copy = structuredClone(d);
  delete copy.root_password;
  for (const h of Array.isArray(copy.hosts) ? copy.hosts : []) {
    for (const n of isObject(h) && Array.isArray(h.nodes) ? h.nodes : []) {
      if (isObject(n) && isObject(n.config)) delete n.config.password;
    }
  }
  return copy;
}

// `next` read from the JSON view, with the passwords of `previous` where the
// text gives none (by the hosts' and nodes' places).
export function keepSecrets(next, previous) {
  if (previous.root_password !== undefined && next.root_password === undefined) {
    next.root_password = previous.root_password;
  }
  (next.hosts || []).forEach((h, i) => {
    const before = (previous.hosts || [])[i];
    (isObject(h) && Array.isArray(h.nodes) ? h.nodes : []).forEach((n, j) => {
      const old = before && Array.isArray(before.nodes) ? before.nodes[j] : undefined;
      const pw = old && isObject(old.config) ? old.config.password : undefined;
      if (pw === undefined || !isObject(n)) return;
      if (!isObject(n.config)) n.config = {};
      if (n.config.password === undefined) n.config.password = pw;
    });
  });
  return next;
}

// The two keys whose YAML names differ from their JSON ones.
const YAML_NAMES = { optimize_options: "optimize_config", SyncVariables: "sync_variables" };
const JSON_NAMES = Object.fromEntries(Object.entries(YAML_NAMES).map(([j, y]) => [y, j]));

function renamed(value, names) {
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [names[k] || k, v]));
}

// The cluster file's own checks, which the server's JSON reading skips: a key
// the file does not have is refused, and a role is read in any letter case.
function checkYaml(d) {
  const yamlKeys = CLUSTER_KEYS.map((k) => YAML_NAMES[k] || k);
  const unknown = (value, keys, where) => {
    if (!isObject(value)) return "";
    const bad = Object.keys(value).find((k) => !keys.includes(k));
    return bad ? `${where} has no key ${bad}` : "";
  };
  let problem = unknown(d, yamlKeys, "The cluster file");
  (Array.isArray(d.hosts) ? d.hosts : []).forEach((h, i) => {
    problem = problem || unknown(h, HOST_KEYS, `Host ${i + 1}`) || unknown(h.ssh, SSH_KEYS, `The ssh of host ${i + 1}`);
    (isObject(h) && Array.isArray(h.nodes) ? h.nodes : []).forEach((n, j) => {
      problem = problem || unknown(n, NODE_KEYS, `Node ${j + 1} of host ${i + 1}`) ||
        unknown(n.config, NODE_ARGS_KEYS, `The config of node ${j + 1} of host ${i + 1}`);
      if (isObject(n) && typeof n.role === "string") {
        const role = [...ROLES, "Unknown", "Unspecified"].find((r) => r.toLowerCase() === n.role.toLowerCase());
        if (role) n.role = role;
      }
    });
  });
  return problem;
}

// The description as text: "json" (the server's form) or "yaml" (the cluster
// file's).
export function toText(d, format = "json") {
  const plain = withoutSecrets(d);
  if (format === "yaml") return stringifyYaml(renamed(plain, YAML_NAMES));
  return JSON.stringify(plain, null, 2);
}

// The description in `text`, or the reason it is none.
export function fromText(text, format = "json") {
  let value;
  try {
    value = format === "yaml" ? parseYaml(text) : JSON.parse(text);
  } catch (e) {
    return { error: (format === "yaml" ? "This is not YAML: " : "This is not JSON: ") + e.message };
  }
  if (format === "yaml") {
    // An empty file is a description without hosts.
    if (value === null || value === undefined) value = {};
    if (isObject(value)) {
      const problem = checkYaml(value);
      if (problem) return { error: problem + "." };
      value = renamed(value, JSON_NAMES);
    }
  }
  if (!isObject(value)) return { error: "A cluster description is a mapping of keys: hosts and the others." };
  const d = normalise(value);
  if (d.hosts !== undefined && !Array.isArray(d.hosts)) return { error: "hosts is a list of hosts." };
  if ((d.hosts || []).some((h) => !isObject(h))) return { error: "Each host is a mapping: hostname, ssh, nodes." };
  d.hosts = d.hosts || [];
  return { description: d };
}

// A file's text read as JSON when it is JSON, else as YAML.
export function fromFile(text) {
  const json = fromText(text, "json");
  if (json.description) return { ...json, format: "json" };
  return { ...fromText(text, "yaml"), format: "yaml" };
}

// --- reading and writing a value by its path ("hosts.0.ssh.port") ---

export function get(d, path) {
  let v = d;
  for (const part of path.split(".")) {
    if (v === undefined || v === null) return undefined;
    v = v[part];
  }
  return v;
}

// An empty value drops its key: absent and empty mean the same to the
// server, except for passwords, which the form only sets when typed.
export function set(d, path, value) {
  const parts = path.split(".");
  let v = d;
  for (const part of parts.slice(0, -1)) {
    if (!isObject(v[part]) && !Array.isArray(v[part])) v[part] = {};
    v = v[part];
  }
  const last = parts[parts.length - 1];
  if (value === undefined || value === "" || value === false) delete v[last];
  else v[last] = value;
}

// What a number field's text stands for: a number when it is one, else the
// text as typed, which the checks below refuse.
export function numberValue(text) {
  const t = text.trim();
  if (t === "") return undefined;
  return /^\d+$/.test(t) ? Number(t) : t;
}

// --- the checks ---

function portProblem(value, what) {
  if (value === undefined) return "";
  if (typeof value !== "number" || !Number.isInteger(value) || value < 1 || value > 65535) {
    return `${what} must be a number from 1 to 65535.`;
  }
  return "";
}

// What the server would refuse, by the path of the field it belongs to.
export function validate(d) {
  const errors = new Map();
  const hosts = Array.isArray(d.hosts) ? d.hosts : [];
  if (!hosts.length) errors.set("hosts", "Add the cluster's hosts.");
  const names = new Map();
  let master = "";
  let nodes = 0;
  hosts.forEach((h, i) => {
    const at = `hosts.${i}`;
    const name = typeof h.hostname === "string" ? h.hostname.trim() : "";
    if (!name) errors.set(`${at}.hostname`, "Enter the host's name or address.");
    else if (/\s/.test(name)) errors.set(`${at}.hostname`, "A host's name or address has no spaces.");
    else if (names.has(name)) errors.set(`${at}.hostname`, `Host ${name} is already host ${names.get(name) + 1}.`);
    else names.set(name, i);
    const sshPort = portProblem(get(h, "ssh.port"), "The SSH port");
    if (sshPort) errors.set(`${at}.ssh.port`, sshPort);
    const ports = new Map();
    (Array.isArray(h.nodes) ? h.nodes : []).forEach((n, j) => {
      nodes++;
      const node = `${at}.nodes.${j}`;
      const role = n.role;
      if (!role || role === "Unspecified") errors.set(`${node}.role`, "Choose the node's role.");
      else if (![...ROLES, "Unknown"].includes(role)) {
        errors.set(`${node}.role`, `The role is one of ${ROLES.join(", ")} (written so), not ${role}.`);
      } else if (role === "Master") {
        if (master) errors.set(`${node}.role`, `A cluster has one master, and ${master} carries it.`);
        else master = name || `host ${i + 1}`;
      }
      const port = get(n, "config.port");
      const problem = portProblem(port, "The port");
      if (problem) {
        errors.set(`${node}.config.port`, problem);
      } else {
        const key = port === undefined ? 0 : port;
        if (ports.has(key)) {
          errors.set(`${node}.config.port`, key
            ? `Port ${key} is already the port of node ${ports.get(key) + 1} on this host.`
            : `Node ${ports.get(key) + 1} on this host has the default port too: give each node its own.`);
        } else {
          ports.set(key, j);
        }
      }
      const group = n.availability_group;
      if (group !== undefined && group !== 0) {
        if (role !== "Leaf") errors.set(`${node}.availability_group`, "Only a leaf has an availability group.");
        else if (group === 2 && !d.high_availability) {
          errors.set(`${node}.availability_group`, "Group 2 needs high availability.");
        }
      }
    });
  });
  if (nodes && !master) errors.set("hosts", "One node of the cluster must be the master.");
  const file = typeof d.dravik_server_file_path === "string" ? d.dravik_server_file_path.trim() : "";
  if (file && d.dravik_server_version) {
    errors.set("dravik_server_file_path", "Choose a version or a package file, not both: the version box says " +
      d.dravik_server_version + ".");
  }
  return errors;
}
