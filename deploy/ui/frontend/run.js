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

// The plan's sections and the status lines that say each one is done.
const SECTION_DONE = [
  [/^Register Hosts/, /^✓ (Registered hosts|No hosts to register)/m],
  [/^Validate Environment/, /^✓ .*environment/im],
  [/^Install quarneldb-server/, /^✓ .*(install|requirements)/im],
  [/^Restart the Cluster/, /^✓ .*restart/im],
  [/^Check Clean State/, /^✓ .*clean/im],
  [/^Create Master Node/, /^✓ Created master node/m],
  [/^Bootstrap MA/, /^✓ Bootstrapped master aggregator/m],
  [/^Create Node/, /^✓ (Created all Nodes|No nodes to create)/m],
  [/^Register Node/, /^✓ (Successfully registered nodes|No nodes to register)/m],
  [/^Add Leaves/, /^✓ Added leaf nodes/m],
  [/^Add Aggregators/, /^✓ Added aggregators/m],
  [/^Set Sync Variables/, /^✓ .*sync/im],
  [/^Optimize/, /^✓ .*optimi/im],
];

const PLAN_TITLE = "plenk-deploy will perform the following actions:";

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

// The steps of the run: [{title, state}] with state "done", "running",
// "failed", "pending" or "skipped" (after a failure).
export function steps(text, runState) {
  const { sections, end } = planSections(text);
  if (!sections.length) return [];
  const after = text.slice(end);
  // A section is done when its own line came, or a later one's did.
  let reached = 0;
  sections.forEach((title, i) => {
    const known = SECTION_DONE.find(([name]) => name.test(title));
    if (known && known[1].test(after)) reached = i + 1;
  });
  return sections.map((title, i) => {
    let state = "pending";
    if (runState === "success" || i < reached) state = "done";
    else if (i === reached) state = runState === "error" ? "failed" : "running";
    else if (runState === "error") state = "skipped";
    return { title, state };
  });
}

// The question that waits, from the end of the output: its text and, for a
// yes/no question, the answers it takes and its default.
export function pendingPrompt(text) {
  const lines = text.replace(/\n+$/, "").split("\n");
  const last = lines[lines.length - 1] || "";
  const m = /\[(Y\/n|y\/N|y)\]: ?(\(.*\))?\s*$/.exec(last);
  if (!m) return { text: last.trim(), yesNo: false };
  return {
    text: last.slice(0, m.index).trim(),
    yesNo: true,
    answers: m[1] === "y" ? ["yes"] : ["yes", "no"],
    defaultAnswer: m[1] === "y/N" ? "no" : "yes",
  };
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
