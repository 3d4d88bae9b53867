// What the run view makes of a run's record: the log as the command line
// shows it, the plan's steps and how far the run got, the prompt that waits
// and the final state of the cluster.

// A log line of the program ("2026/01/02 03:04:05 snapshot.cpp:445 …"),
// which the command line shows only with its verbose switch.
const CALLER_LINE = /^(Debug |Silly )?\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d [\w.+-]+\.(cpp|cc|h|hpp):\d+ /;

// A carriage return before a line break (or as the output escapes it, "\r"
// as text) is a line's end for a person, and one in the middle of a line
// starts the line anew as on a terminal.
export function asTerminal(text) {
  return text
    .replace(/\\r(?=\n|$)/g, "")
    .replace(/\r+(?=\n|$)/g, "")
    .split("\n")
    .map((line) => {
      const cut = line.lastIndexOf("\r");
      return cut < 0 ? line : line.slice(cut + 1);
    })
    .join("\n");
}

// The chunks to show: [{source, text}], with the program's own log lines
// only when `verbose`.
// A write without its line break is a prompt: on a terminal the answer's
// Enter ends its line, so one that has been answered (output follows it)
// ends with one here.
export function visibleChunks(chunks, verbose) {
  const out = [];
  chunks.forEach((c, i) => {
    if (!verbose && c.source === "stderr" && CALLER_LINE.test(c.output)) return;
    const answered = i + 1 < chunks.length && c.output && !c.output.endsWith("\n");
    out.push({ source: c.source, text: answered ? c.output + "\n" : c.output });
  });
  return out;
}

export function logText(chunks, verbose) {
  return asTerminal(visibleChunks(chunks, verbose).map((c) => c.text).join(""));
}

// The plan's sections in the order the run takes them (the plan lists high
// availability before the nodes it needs, the run enables it after), with
// the status line that says each one is done, the one that says it failed,
// and whether the rollback takes it back (checks change nothing).
const SECTIONS = [
  { name: /^Register Hosts/, done: /^✓ (Registered hosts|No hosts to register)/m,
    failed: /^✘ Failed to register host/m },
  { name: /^Validate Environment/, done: /^✓ .*environment/im, changes: false },
  { name: /^Install quarneldb-server/, done: /^✓ .*(install|requirements)/im,
    failed: /^✘ Failed to (install|check hosts for existing)/m },
  { name: /^Restart the Cluster/, done: /^✓ .*restart/im, changes: false },
  { name: /^Register Node/, done: /^✓ (Successfully registered nodes|No nodes to register)/m,
    failed: /^✘ Failed to register node/m, changes: false },
  { name: /^Check Clean State/, done: /^✓ .*clean/im, changes: false },
  { name: /^Create Master Node/, done: /^✓ Created master node/m, failed: /^✘ Failed to create master node/m },
  { name: /^Bootstrap MA/, done: /^✓ Bootstrapped master aggregator/m,
    failed: /^✘ Failed to bootstrap master aggregator/m },
  { name: /^Create Node/, done: /^✓ (Created all Nodes|No nodes to create)/m, failed: /^✘ Failed to create nodes/m },
  { name: /enable-high-availability|High Availability/i, done: /^✓ High Availability Enabled/m,
    failed: /^✘ .*High Availability/m },
  { name: /^Add Leaves/, done: /^✓ (Added leaf nodes|No leaf nodes to add)/m, failed: /^✘ Failed to add leaf/m },
  { name: /^Add Aggregators/, done: /^✓ (Added aggregators|No aggregators to add)/m,
    failed: /^✘ Failed to add aggregator/m },
  { name: /^Set Sync Variables/, done: /^✓ .*sync/im },
  { name: /^Optimize/, done: /^✓ .*optimi/im },
];

const PLAN_TITLE = "plenk-deploy will perform the following actions:";
const ROLLBACK_START = /^Starting rollback$/m;

// The plan's top sections, in order, and where the plan ends in `text`.
export function planSections(text) {
  const start = text.indexOf(PLAN_TITLE);
  if (start < 0) return { sections: [], end: -1 };
  const lines = text.slice(start + PLAN_TITLE.length + 1).split("\n");
  const sections = [];
  let end = start + PLAN_TITLE.length + 1;
  for (const line of lines) {
    if (!line.trim()) break;
    end += line.length + 1;
    const m = /^ {2}· (.*)$/.exec(line);
    if (!m) continue;
    if (m[1].startsWith("After executing the above actions")) continue;
    sections.push(m[1]);
  }
  return { sections, end };
}

// The plan's sections in the order the run takes them: each known one at
// its place in the run, an unknown one right after the section the plan
// lists before it.
function runOrder(sections) {
  let rank = -1;
  const ranked = sections.map((title, i) => {
    const at = SECTIONS.findIndex((k) => k.name.test(title));
    if (at >= 0) rank = at;
    return { title, known: at >= 0 ? SECTIONS[at] : null, rank: at >= 0 ? at : rank + 0.5, i };
  });
  return ranked.sort((a, b) => a.rank - b.rank || a.i - b.i);
}

// The steps of the run: [{title, state}] in the order the run takes them,
// with state "done", "running", "failed", "pending", "skipped" (after a
// failure), and for what the rollback takes back "undoing", "undone" or
// "undo-failed".
export function steps(text, runState) {
  const { sections, end } = planSections(text);
  if (!sections.length) return [];
  let after = text.slice(end);
  // What the rollback prints is not the run's progress.
  let rollback = null;
  const back = ROLLBACK_START.exec(after);
  if (back) {
    rollback = after.slice(back.index);
    after = after.slice(0, back.index);
  }
  const ordered = runOrder(sections);
  // A section is done when its own line came, or a later one's did; the
  // failed one is the one whose failure line came, else the first not done.
  let reached = 0;
  let failed = -1;
  ordered.forEach((s, i) => {
    if (s.known && s.known.done.test(after)) reached = i + 1;
    if (failed < 0 && s.known && s.known.failed && s.known.failed.test(after)) failed = i;
  });
  if (failed >= 0) reached = failed;
  else if (runState === "error" || rollback) failed = reached;
  let undo = "";
  if (rollback) {
    if (/^✓ Rollback succeeded/m.test(rollback)) undo = "undone";
    else if (/^✘ Rollback failed/m.test(rollback) || runState === "error") undo = "undo-failed";
    else undo = "undoing";
  }
  return ordered.map((s, i) => {
    let state = "pending";
    if (runState === "success" || i < reached) {
      state = undo && (!s.known || s.known.changes !== false) ? undo : "done";
    } else if (i === failed) state = "failed";
    else if (failed >= 0 && i > failed) state = "skipped";
    else if (i === reached) state = "running";
    return { title: s.title, state };
  });
}

// The lines that lead to a question: back from it (over the blank lines
// right before it) to a blank line, a status line that says something was
// done, an earlier question or the plan, at most this many.
const CONTEXT_LINES = 20;
const ENDS_CONTEXT = [/^\s*$/, /^✓ /, /\[(Y\/n|y\/N|y)\]: ?(\(.*\))?\s*$/, /: $/, new RegExp("^" + PLAN_TITLE)];

function leadingLines(lines) {
  const out = [];
  let i = lines.length - 1;
  while (i >= 0 && !lines[i].trim()) i--;
  for (; i >= 0 && out.length < CONTEXT_LINES; i--) {
    if (ENDS_CONTEXT.some((re) => re.test(lines[i]))) break;
    out.unshift(lines[i]);
  }
  return out.join("\n");
}

// The question that waits, from the end of the output: its text, the lines
// that lead to it (`context`) and, for a yes/no question, the answers it
// takes and its default.
export function pendingPrompt(text) {
  const lines = text.replace(/\n+$/, "").split("\n");
  const last = lines[lines.length - 1] || "";
  const context = leadingLines(lines.slice(0, -1));
  const m = /\[(Y\/n|y\/N|y)\]: ?(\(.*\))?\s*$/.exec(last);
  if (!m) return { text: last.trim(), context, yesNo: false };
  return {
    text: last.slice(0, m.index).trim(),
    context,
    yesNo: true,
    answers: m[1] === "y" ? ["yes"] : ["yes", "no"],
    defaultAnswer: m[1] === "y/N" ? "no" : "yes",
  };
}

// A failure to reach a host over SSH: the host (the first of `hosts`,
// [{hostname, names}], that ssh's own words name, else the error's) and
// what ssh said, its line breaks kept (from the "Stderr:" part of the
// error, without ssh's notes on keys it added); null for other errors.
export function unreachableHost(message, hosts) {
  const at = message.lastIndexOf("\nStderr: ");
  if (at < 0 || !/\bssh\b/i.test(message.slice(0, at))) return null;
  const cause = message.slice(at + "\nStderr: ".length)
    .split("\n")
    .filter((line) => !/^Warning: Permanently added /.test(line))
    .join("\n")
    .trim();
  if (!cause) return null;
  const quoted = (name) => name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const names = (text, h) => h.names.some((n) => n && new RegExp(`(^|[\\s@'"\`\\[])${quoted(n)}([\\s:'"\`,\\]]|$)`).test(text));
  const host = hosts.find((h) => names(cause, h)) || hosts.find((h) => names(message, h));
  return { host: host ? host.hostname : "", cause };
}

// The cluster as the run left it: the tables that end a successful run.
export function finalState(text) {
  const at = text.lastIndexOf("The Final Cluster State\n");
  return at < 0 ? "" : text.slice(at + "The Final Cluster State\n".length).replace(/\s+$/, "");
}

export function elapsedText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}
