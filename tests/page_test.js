// The page vmtrace --html writes, in a real browser: headless Chromium
// driven over its DevTools pipe (file descriptors 3 and 4, JSON messages
// ended by a NUL byte). On the ring example's page: the answer vmnet prints
// is shown, hovering a packet shows what vmtrace's text lists for it,
// clicking a row shows the machine's counts, the wheel, dragging and the
// buttons move the view; a screenshot goes to the build folder. On a long
// run's page: what it keeps, and its bins. On a failed run's page: vmnet's
// report line. Nothing but the pages themselves is requested.
//   node page_test.js BUILD_DIR SOURCE_DIR
// Exits 77 (skipped) when Chromium is not on the PATH.
"use strict";
const { spawn, execFileSync, spawnSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");

const [build, source] = process.argv.slice(2).map((p) => path.resolve(p));
const browser = (process.env.PATH || "").split(":").filter(Boolean)
  .flatMap((dir) => ["chromium", "chromium-browser"].map((name) => path.join(dir, name)))
  .find((p) => { try { fs.accessSync(p, fs.constants.X_OK); return true; } catch (e) { return false; } });
if (!browser) {
  console.log("skipped: chromium is missing (apt-get install chromium, or make deps)");
  process.exit(77);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vmtrace-page-"));
let failures = 0;
function check(ok, what) {
  console.log((ok ? "ok: " : "FAILED: ") + what);
  if (!ok) failures++;
}

// A run of a program in `dir` with "input" holding `input`.
function run(program, args, input) {
  const dir = fs.mkdtempSync(path.join(work, "run-"));
  fs.writeFileSync(path.join(dir, "input"), input);
  const r = spawnSync(path.join(build, program), args, { cwd: dir, encoding: "utf8" });
  return { dir, status: r.status, out: r.stdout, err: r.stderr };
}

const ringInput = fs.readFileSync(path.join(source, "examples/ring/input"));
const vmnet = run("vmnet", [], ringInput);
const answer = vmnet.out.trim().split("\n").pop();
const ring = run("vmtrace", ["--html", "ring.html"], ringInput);
check(vmnet.status === 0 && ring.status === 0, "vmnet and vmtrace run the ring example");
// The packets the text lists, in order.
const listed = [...ring.out.matchAll(/^turn (\d+): packet (\d+) -> (\d+|monitor) X=(-?\d+) Y=(-?\d+)/gm)].map((m) => m.slice(1));
// A run that fails: machine 0 halts before its turn.
const failedInput = "3,100,3,100,1099";
const failedVmnet = run("vmnet", [], failedInput);
const failed = run("vmtrace", ["--summary", "--html", "failed.html"], failedInput);
const report = failedVmnet.err.split("\n")[0];
check(failedVmnet.status === 1 && failed.status === 1 && report.startsWith("vmnet: "), "the failed run fails: " + report);

// A long run: a counter passed round the ring, one hop a turn, 60000 times,
// more packets than the page keeps one by one.
const counter = "limit = 60000\n" + fs.readFileSync(path.join(source, "tests/images/counter.asm"), "utf8");
fs.writeFileSync(path.join(work, "counter.asm"), counter);
const counterImage = execFileSync(path.join(build, "vmasm"), [path.join(work, "counter.asm")]);
const long = run("vmtrace", ["--summary", "--html", "long.html"], counterImage);
check(long.status === 0, "vmtrace runs the long counter");
const longPackets = Number(long.out.match(/^packets: (\d+)$/m)[1]) + Number(long.out.match(/^monitor packets: (\d+)$/m)[1]);

const profile = path.join(work, "profile");
const args = ["--headless", "--remote-debugging-pipe", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
  "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-extensions",
  "--user-data-dir=" + profile, "--window-size=1300,900"];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const chrome = spawn(browser, args, { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
const toBrowser = chrome.stdio[3], fromBrowser = chrome.stdio[4];

let nextId = 1, buffer = Buffer.alloc(0);
const waiting = new Map(), listeners = [];
fromBrowser.on("data", (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  let end;
  while ((end = buffer.indexOf(0)) >= 0) {
    const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
    buffer = buffer.subarray(end + 1);
    if (message.id && waiting.has(message.id)) {
      const { resolve, reject, method } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) reject(new Error(method + ": " + message.error.message));
      else resolve(message.result);
    } else {
      for (const l of listeners) l(message);
    }
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  toBrowser.write(JSON.stringify(message) + "\0");
  return new Promise((resolve, reject) => waiting.set(id, { resolve, reject, method }));
}
function event(method, sessionId) {
  return new Promise((resolve) => {
    const l = (m) => {
      if (m.method === method && m.sessionId === sessionId) {
        listeners.splice(listeners.indexOf(l), 1);
        resolve(m.params);
      }
    };
    listeners.push(l);
  });
}
const requests = [];
listeners.push((m) => {
  if (m.method === "Network.requestWillBeSent") requests.push(m.params.request.url);
});

async function open(file) {
  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  await send("Page.enable", {}, sessionId);
  await send("Network.enable", {}, sessionId);
  await send("Runtime.enable", {}, sessionId);
  const loaded = event("Page.loadEventFired", sessionId);
  await send("Page.navigate", { url: "file://" + file }, sessionId);
  await loaded;
  const evaluate = async (expression) => {
    const r = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, sessionId);
    if (r.exceptionDetails) throw new Error(expression + ": " + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  };
  return { sessionId, evaluate };
}
const frame = "new Promise((r) => requestAnimationFrame(() => r()))";

async function main() {
  const ringPage = path.join(ring.dir, "ring.html");
  const p = await open(ringPage);
  const shown = await p.evaluate("document.getElementById('answer') && document.getElementById('answer').textContent");
  check(shown === answer, "the page shows vmnet's answer " + answer + " (shows " + shown + ")");
  const title = await p.evaluate("document.getElementById('title').textContent");
  check(title.includes("final answer " + answer), "the title tells the answer: " + title);

  // Hover a packet in the middle of the list: its details are vmtrace's.
  const k = Math.floor(listed.length / 2);
  const at = await p.evaluate("vmtracePage.packetPoint(" + k + ")");
  check(at !== null, "packet " + k + " is drawn");
  if (at) {
    await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: at.x, y: at.y }, p.sessionId);
    await p.evaluate(frame);
    const d = await p.evaluate("Object.assign({}, document.getElementById('packet').dataset)");
    const seen = [d.turn, d.from, d.to, d.x, d.y];
    check(JSON.stringify(seen) === JSON.stringify(listed[k]),
      "hovering shows the packet vmtrace lists: " + JSON.stringify(seen) + " vs " + JSON.stringify(listed[k]));
    const tip = await p.evaluate("getComputedStyle(document.getElementById('tip')).display");
    check(tip === "block", "a tooltip comes up over the packet");
  }

  // Pick a machine by clicking its row where no packet passes: its counts.
  const pickAt = await p.evaluate(`(() => { const r = document.getElementById('plot').getBoundingClientRect();
    return { x: r.left + 40, y: r.top + 26 + 7 * 12 + 6 }; })()`);
  for (const type of ["mousePressed", "mouseReleased"])
    await send("Input.dispatchMouseEvent", { type, x: pickAt.x, y: pickAt.y, button: "left", clickCount: 1 }, p.sessionId);
  const counts = await p.evaluate("Object.assign({}, document.getElementById('counts').dataset)");
  const row = ring.out.match(/^7 +(\d+) +(\d+) +(\d+) +(\d+)/m);
  check(row && counts.machine === "7" && counts.instructions === row[1] && counts.sent === row[2] &&
        counts.received === row[3] && counts.idle === row[4],
        "clicking machine 7's row shows its summary's counts: " + JSON.stringify(counts));

  // The wheel zooms in about the pointer.
  const before = await p.evaluate("[+document.getElementById('range').dataset.first, +document.getElementById('range').dataset.last]");
  await send("Input.dispatchMouseEvent", { type: "mouseWheel", x: at ? at.x : 600, y: at ? at.y : 300, deltaX: 0, deltaY: -400 },
    p.sessionId);
  await p.evaluate(frame);
  const after = await p.evaluate("[+document.getElementById('range').dataset.first, +document.getElementById('range').dataset.last]");
  check(after[1] - after[0] < (before[1] - before[0]) / 2 && after[0] >= before[0] && after[1] <= before[1],
    "the wheel zooms in: turns " + before.join("-") + " to " + after.join("-"));

  // Dragging to the right shows earlier turns, as many as it spans.
  const span = after[1] - after[0];
  const plot = await p.evaluate(`(() => { const r = document.getElementById('plot').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + 26 + 20 * 12 }; })()`);
  const mouse = (type, x) => send("Input.dispatchMouseEvent",
    { type, x, y: plot.y, button: "left", buttons: type === "mouseReleased" ? 0 : 1, clickCount: 1 }, p.sessionId);
  await mouse("mousePressed", plot.x);
  for (let dx = 20; dx <= 200; dx += 20) await mouse("mouseMoved", plot.x + dx);
  await mouse("mouseReleased", plot.x + 200);
  const dragged = await p.evaluate("[+document.getElementById('range').dataset.first, +document.getElementById('range').dataset.last]");
  check(dragged[0] < after[0] && dragged[1] < after[1] && Math.abs((dragged[1] - dragged[0]) - span) <= 1,
    "dragging pans to earlier turns: " + after.join("-") + " to " + dragged.join("-"));
  // The buttons: the whole run, then zoomed in to half of it.
  await p.evaluate("document.getElementById('whole').click(); document.getElementById('zoomIn').click()");
  const buttons = await p.evaluate("[+document.getElementById('range').dataset.first, +document.getElementById('range').dataset.last]");
  const turns = Number(ring.out.match(/^turns: (\d+)$/m)[1]);
  check(buttons[0] === Math.floor(turns / 4) + 1 && buttons[1] === Math.ceil(turns * 3 / 4),
    "the whole run, then zoomed in to its middle half: turns " + buttons.join("-") + " of " + turns);
  // The keys: - zooms out again, to the whole run.
  for (const type of ["keyDown", "keyUp"]) await send("Input.dispatchKeyEvent", { type, key: "-", text: "-" }, p.sessionId);
  const keyed = await p.evaluate("[+document.getElementById('range').dataset.first, +document.getElementById('range').dataset.last]");
  check(keyed[0] === 1 && keyed[1] === turns, "the - key zooms out to the whole run: turns " + keyed.join("-"));
  await p.evaluate(frame);

  const shot = await send("Page.captureScreenshot", { format: "png" }, p.sessionId);
  fs.writeFileSync(path.join(build, "page-ring.png"), Buffer.from(shot.data, "base64"));

  // The long run's page says what it keeps, draws bins beyond, and tells
  // what a row's bin counts under the pointer.
  const l = await open(path.join(long.dir, "long.html"));
  const note = await l.evaluate("document.getElementById('note').textContent");
  check(note.includes("The first 50,000 of " + longPackets.toLocaleString("en-US") + " packets are kept one by one"),
    "the long run's page says what it keeps: " + note);
  const mode = await l.evaluate("document.getElementById('plot').dataset.mode");
  check(/packets kept.*beyond turn/.test(mode), "the whole long run drawn from packets, then bins: " + mode);
  const late = await l.evaluate(`(() => { const r = document.getElementById('plot').getBoundingClientRect();
    return { x: r.right - 60, y: r.top + 26 + 30 * 12 + 6 }; })()`);
  await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: late.x, y: late.y }, l.sessionId);
  const counted = await l.evaluate("document.getElementById('tip').textContent");
  const c = counted.match(/^machine 30, turns ([\d,]+) to ([\d,]+): (\d+) packets? sent$/);
  const num = (t) => Number(t.replace(/,/g, ""));
  // The counter passes round the ring: machine 30 sends once in fifty turns.
  check(c && num(c[1]) > 50000 && Math.abs(num(c[3]) - (num(c[2]) - num(c[1]) + 1) / 50) <= 1,
    "hovering a late bin of machine 30 tells its count: " + counted);

  const f = await open(path.join(failed.dir, "failed.html"));
  const shownReport = await f.evaluate("document.getElementById('report') && document.getElementById('report').textContent");
  check(shownReport === report, "the failed run's page shows vmnet's line: " + shownReport);

  const pages = [ringPage, path.join(long.dir, "long.html"), path.join(failed.dir, "failed.html")].map((p) => "file://" + p);
  const others = requests.filter((u) => !pages.includes(u));
  check(requests.length === 3 && others.length === 0, "no request but the pages themselves: " + JSON.stringify(requests));
}

const timer = setTimeout(() => { console.log("FAILED: the browser did not answer in time"); finish(1); }, 60000);
// Closes the browser (killed if it does not go), then removes its profile
// and the runs; the browser's helpers may still be writing the profile for a
// moment.
function finish(status) {
  clearTimeout(timer);
  const done = () => {
    fs.rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    process.exit(status);
  };
  if (chrome.exitCode !== null || chrome.signalCode !== null) return done();
  chrome.on("exit", done);
  toBrowser.write(JSON.stringify({ id: nextId++, method: "Browser.close" }) + "\0");
  setTimeout(() => chrome.kill("SIGKILL"), 5000).unref();
}
main().then(() => finish(failures ? 1 : 0), (e) => { console.log("FAILED: " + e.message); finish(1); });
