// The status page in headless Chromium with a stub bridge that replays scripted answers, under the
// page's own content security policy and on a fake clock. One browser for every case; prints one
// line per case and ends with status 1 when any failed.
//   node status_page_browser.mjs SOURCE_DIR POLICY_HEADER
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const [sourceDir, policyHeader] = process.argv.slice(2);
const require = createRequire(join(sourceDir, ".deps/node/package.json"));
const { chromium } = require("playwright-core");

const pageFile = (name) => readFileSync(join(sourceDir, "app/page", name), "utf8");
const hashes = readFileSync(policyHeader, "utf8");
const hash = (name) => hashes.match(new RegExp(`${name} = "([^"]+)"`))[1];
const BASE = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https:";
let nonceCount = 0;
function policy(path, nonce) {
  const scripts = path === "/index.html" ? `${hash("status_script_hash")} ${hash("inline_script_hash")}` : hash("status_script_hash");
  return BASE.replace("script-src 'self'", `script-src 'self' ${scripts}`).replace("'unsafe-inline'", `'unsafe-inline' 'nonce-${nonce}'`);
}

const STATUS = {
  running: true, problem: null, outputDevice: "Test Output A", driver: "PulseAudio", sampleRate: 48000,
  bufferFrames: 128, midiInputs: [], audioInput: null, recording: false, testingInput: false, inputDevices: [],
  preferredInput: null, plugins: 0, keyboard: true, keyboardProblem: null, projectLanes: null, lastNote: null,
  noteCount: 0,
};
const LEVELS = { peakLeft: 0, peakRight: 0, bands: [], inputPeak: 0 };
const DEVICES = {
  outputs: [{ name: "Test Output A", kind: "Virtual" }, { name: "Test Output B", kind: "" }],
  inputs: [{ name: "Mic", kind: "USB" }], output: "Test Output A", followsDefault: true, input: "Mic",
  volume: 0.5, muted: false, systemWide: true,
};
const job = (fields) => ({ id: "j1", title: "Mix", summary: "Rendering", progress: 0, state: "running", error: null, link: null, download: null, ...fields });

function stubBridge(answers) {
  window.__answers = answers;
  window.__calls = [];
  window.__held = {};
  const invoke = (cmd, args) => {
    window.__calls.push([cmd, args === undefined ? {} : args]);
    const answer = window.__answers[cmd];
    if (answer === undefined) return Promise.reject(`no answer for ${cmd}`);
    if (answer === "hold") return new Promise((resolve, reject) => (window.__held[cmd] ??= []).push({ resolve, reject, args }));
    if (answer && typeof answer === "object" && "reject" in answer) return Promise.reject(answer.reject);
    return Promise.resolve(structuredClone(answer));
  };
  window.__HARMALUX__ = { invoke, app: { getVersion: () => Promise.resolve("0.7.8") } };
}

let context;
async function open(answers = {}, { dark = false } = {}) {
  // Time moves only when a case moves it. The clock is set while no page is open, so that each
  // page starts paused: in a page open meanwhile, real time runs on between the two calls and, on
  // a loaded machine, past the moment to pause at.
  await context.clock.install({ time: 1_000_000 });
  await context.clock.pauseAt(1_000_001);
  const page = await context.newPage();
  page.on("pageerror", (error) => console.log(`  page error: ${error.message}`));
  await page.emulateMedia({ colorScheme: dark ? "dark" : "light" });
  await page.addInitScript(stubBridge, { status: STATUS, levels: LEVELS, jobs: [], ...answers });
  await page.goto("http://harmalux.test/index.html");
  await tick(page, 1);
  return page;
}
const tick = (page, ms) => page.clock.runFor(ms);
// Every wait for the browser ends on its event; the bound only ends a case that went wrong, and is
// wide because a loaded machine can take seconds to start a page.
const TIMEOUT = 60_000;
// Waits for what an input event leads to where Chromium hands the event over without waiting for
// the page (the wheel), polled on the real clock.
async function until(check, what) {
  const end = Date.now() + TIMEOUT;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`no ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}
const text = (page, selector) => page.locator(selector).first().textContent();
const answer = (page, cmd, value) => page.evaluate(([c, v]) => (window.__answers[c] = v), [cmd, value]);
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd);
const hidden = (page, selector) => page.locator(selector).first().evaluate((e) => e.hidden);
const attr = (page, selector, name) => page.locator(selector).first().getAttribute(name);
const classes = (page, selector) => page.locator(selector).first().evaluate((e) => [...e.classList]);
// Gives the page a new status and moves the clock on until the page has asked for it: within 80 ms
// while things change, within 250 ms after a quiet spell.
async function status(page, fields) {
  await answer(page, "status", { ...STATUS, ...fields });
  const asked = (await calls(page, "status")).length;
  for (let ms = 0; (await calls(page, "status")).length === asked; ms += 10) {
    if (ms > 250) throw new Error("the page did not ask for the status within 250 ms");
    await tick(page, 10);
  }
}
// The number of times the page asked for each polled answer over `ms` of its clock.
async function asked(page, ms) {
  const count = async () => Object.fromEntries(await Promise.all(["status", "levels", "jobs"].map(async (c) => [c, (await calls(page, c)).length])));
  const before = await count();
  await tick(page, ms);
  const after = await count();
  return Object.fromEntries(Object.keys(after).map((c) => [c, after[c] - before[c]]));
}
// Stands in for the browser hiding or showing the page (the app's window in the real view).
const setHidden = (page, hidden) => page.evaluate((h) => {
  Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
  document.dispatchEvent(new Event("visibilitychange"));
}, hidden);

const cases = [];
const test = (name, body) => cases.push({ name, body });

test("load texts, the version and the title", async () => {
  const page = await open({ status: { reject: "not yet" }, levels: { reject: "not yet" }, jobs: { reject: "not yet" } });
  assert.equal(await page.title(), "Harmalux Engine 0.7.8");
  assert.equal(await text(page, "#version"), "0.7.8");
  assert.equal(await text(page, "#state-text"), "Starting…");
  assert.equal(await text(page, "#mic-text"), "Closed");
  assert.equal(await text(page, "#sound-note"), "Silent");
  assert.equal(await text(page, "#mic-note"), "Pick the input under Audio. It opens while you record, or with Test mic.");
  assert.equal(await text(page, "#jobs-empty"), "Nothing right now. Exports and renders you run on this computer show here.");
  for (const id of ["#audio", "#driver", "#buffer", "#midi", "#note", "#keyboard", "#input"]) assert.equal(await text(page, id), "—");
  assert.deepEqual(await page.locator("[data-tab]").evaluateAll((all) => all.map((b) => [b.textContent, b.hidden])),
    [["Overview", false], ["Audio", false], ["MIDI", false], ["Plugins", false], ["Connected", false]]);
  assert.equal(await hidden(page, "#toast"), true);
  assert.equal(await hidden(page, "#volume-none"), true);
  await page.close();
});

test("the state line, the output lines and the modes", async () => {
  const page = await open();
  assert.equal(await text(page, "#state-text"), "Running");
  assert.equal(await hidden(page, "[data-tab=plugins]"), true);
  assert.equal(await text(page, "#audio"), "Test Output A · 48 kHz");
  assert.equal(await text(page, "#driver"), "PulseAudio");
  assert.equal(await text(page, "#buffer"), "128 frames · 2.7 ms");
  const table = [
    [{ projectLanes: 1 }, "Running · 1 track"],
    [{ projectLanes: 3 }, "Running · 3 tracks"],
    [{ projectLanes: 0 }, "Running · 0 tracks"],
    [{ problem: "Another Harmalux engine already runs on this computer (port 47800)." }, "Another Harmalux engine already runs on this computer (port 47800)."],
  ];
  for (const [fields, expected] of table) {
    await status(page, fields);
    assert.equal(await text(page, "#state-text"), expected);
    assert.equal((await classes(page, "#state")).includes("problem"), "problem" in fields);
  }
  await status(page, { projectLanes: 0 });
  assert.equal(await hidden(page, "[data-tab=plugins]"), false);
  await answer(page, "plugins", []);
  await page.click("[data-tab=plugins]");
  await status(page, { projectLanes: null });
  assert.equal(await hidden(page, "[data-tab=plugins]"), true);
  assert.equal(await attr(page, "[data-tab=overview]", "aria-selected"), "true");
  assert.equal(await hidden(page, "[data-panel=overview]"), false);
  await status(page, { sampleRate: 44100, outputDevice: "Speakers" });
  assert.equal(await text(page, "#audio"), "Speakers · 44.1 kHz");
  await status(page, { sampleRate: 0, driver: "" });
  assert.equal(await text(page, "#audio"), "Starting…");
  assert.equal(await text(page, "#buffer"), "—");
  assert.equal(await text(page, "#driver"), "—");
  await page.close();
});

test("MIDI, keyboard, input and test-button texts", async () => {
  const page = await open();
  assert.equal(await text(page, "#midi"), "No devices");
  assert.equal(await text(page, "#note"), "No notes yet");
  assert.equal(await text(page, "#keyboard"), "Harmalux Keyboard is on for other music apps");
  assert.equal(await text(page, "#input"), "Closed (opens while you record)");
  assert.equal(await text(page, "#mic-text"), "Closed · System default");
  const table = [
    [{ keyboard: false, keyboardProblem: "No MIDI system" }, "#keyboard", "No MIDI system"],
    [{ keyboard: false }, "#keyboard", "Off"],
    [{ midiInputs: ["Keys", "Pads (in use by another app)"] }, "#midi", "Keys, Pads (in use by another app)"],
    [{ lastNote: "C4 · 100 · Keys" }, "#note", "C4 · 100 · Keys"],
    [{ preferredInput: "Mic" }, "#mic-text", "Closed · Mic"],
    [{ audioInput: "Mic" }, "#mic-text", "Listening · Mic"],
    [{ audioInput: "Mic" }, "#input", "Open · Mic"],
    [{ audioInput: "Mic", recording: true }, "#mic-text", "Recording · Mic"],
    [{ recording: true }, "#mic-text", "Recording · "],
  ];
  for (const [fields, selector, expected] of table) {
    await status(page, fields);
    assert.equal(await text(page, selector), expected, JSON.stringify(fields));
  }
  await status(page, { audioInput: "Mic" });
  assert.deepEqual(await classes(page, "#mic-state"), ["mic-state", "listening"]);
  await status(page, { audioInput: "Mic", recording: true });
  assert.deepEqual(await classes(page, "#mic-state"), ["mic-state", "recording"]);
  await status(page, { testingInput: true });
  for (const id of ["#mic-test", "#input-test"]) {
    assert.equal(await text(page, id), "Stop test");
    assert.equal(await attr(page, id, "aria-pressed"), "true");
  }
  await answer(page, "test_input", null);
  await page.click("#mic-test");
  await status(page, {});
  assert.equal(await text(page, "#input-test"), "Test mic");
  await page.locator("#input-test").evaluate((b) => b.click());
  assert.deepEqual(await calls(page, "test_input"), [{ on: false }, { on: true }]);
  await page.close();
});

test("MIDI notices, the attention mark, the note dot and the toast", async () => {
  const page = await open({ status: { ...STATUS, midiInputs: ["Old Port"], noteCount: 5 } });
  assert.equal(await hidden(page, "#toast"), true, "no toast on the first reading");
  assert.equal((await classes(page, "#midi-dot")).includes("lit"), false);
  await status(page, { midiInputs: ["Old Port", "Keys 49 MIDI", "Keys  49 DIN THRU"], noteCount: 5 });
  assert.equal(await text(page, "#toast-text"), "Keys 49 connected");
  assert.equal(await hidden(page, "#toast"), false);
  assert.equal((await classes(page, "#toast")).includes("gone"), false);
  assert.ok((await classes(page, "[data-tab=midi]")).includes("attention"));
  await status(page, { midiInputs: ["Old Port", "Keys 49 MIDI", "Keys  49 DIN THRU", "Keys  49   Port 2"], noteCount: 5 });
  assert.equal(await text(page, "#toast-text"), "Keys 49 Port 2 connected");
  await tick(page, 2500);
  assert.equal((await classes(page, "[data-tab=midi]")).includes("attention"), false);
  await status(page, { midiInputs: ["Keys 49 MIDI"], noteCount: 6 });
  assert.equal(await text(page, "#toast-text"), "Old Port disconnected");
  assert.ok((await classes(page, "#toast")).includes("gone"));
  assert.ok((await classes(page, "#midi-dot")).includes("lit"));
  await tick(page, 200);
  assert.equal((await classes(page, "#midi-dot")).includes("lit"), false);
  await tick(page, 3500);
  assert.equal(await hidden(page, "#toast"), true);
  await page.close();
});

test("meters, level notes and the spectrum", async () => {
  const page = await open({ status: { ...STATUS, audioInput: "Mic" } });
  const peak = (db) => 10 ** (db / 20);
  const table = [
    [{ peakLeft: 1, peakRight: 0.1, inputPeak: 1 }, "Clipping — turn it down", "Clipping — turn the input gain down"],
    [{ peakLeft: 0.001, peakRight: 0, inputPeak: 0.001 }, "-60 dBFS", "Silent"],
    [{ peakLeft: peak(-12.5), peakRight: 0, inputPeak: peak(-6) }, "-12 dBFS", "-6 dBFS"],
    [{ peakLeft: 0, peakRight: 0, inputPeak: 0 }, "Silent", "Silent"],
  ];
  for (const [levels, sound, mic] of table) {
    // The held peaks fall by 0.85 a reading: start each row from silence.
    await page.reload();
    await tick(page, 1);
    await answer(page, "status", { ...STATUS, audioInput: "Mic" });
    await answer(page, "levels", { ...LEVELS, ...levels, bands: [0, 0.5, 1] });
    await tick(page, 100);
    assert.equal(await text(page, "#sound-note"), sound, JSON.stringify(levels));
    assert.equal(await text(page, "#mic-note"), mic, JSON.stringify(levels));
  }
  await answer(page, "levels", { ...LEVELS, peakLeft: peak(-30) });
  await tick(page, 50);
  const clip = await page.locator("#meter-left").evaluate((e) => e.style.clipPath);
  assert.match(clip, /^inset\(0(px)? (49\.\d+|50)% 0(px)? 0(px)?\)$/);
  const canvas = await page.locator("#spectrum").evaluate((c) => [c.width, c.height, c.clientWidth]);
  assert.equal(canvas[0], canvas[2]);
  assert.equal(canvas[1], 56);
  await status(page, {});
  await tick(page, 50);
  assert.equal(await text(page, "#mic-note"), "Pick the input under Audio. It opens while you record, or with Test mic.");
  await page.close();
});

test("asking: quick while things change, slower while still, none while hidden", async () => {
  const page = await open();
  assert.deepEqual(await asked(page, 1000), { status: 12, levels: 20, jobs: 4 }, "quick at first");
  await tick(page, 2000);
  assert.deepEqual(await asked(page, 1000), { status: 4, levels: 4, jobs: 1 }, "slower once nothing moved for 2 s");
  await status(page, { lastNote: "C4 · 100 · Keys", noteCount: 1 });
  assert.equal(await text(page, "#note"), "C4 · 100 · Keys");
  assert.equal((await asked(page, 1000)).status, 12, "a change brings the quick rate back");
  await answer(page, "levels", { ...LEVELS, peakLeft: 0.5 });
  await tick(page, 250);
  assert.notEqual(await text(page, "#sound-note"), "Silent");
  assert.equal((await asked(page, 1000)).levels, 20, "quick while it sounds");
  await answer(page, "levels", LEVELS);
  await tick(page, 2000);
  assert.equal(await text(page, "#sound-note"), "Silent", "the meters fall back at the quick rate");
  await answer(page, "jobs", [job({ progress: 10 })]);
  await tick(page, 3000);
  assert.equal((await asked(page, 1000)).jobs, 4, "quick while a job runs");

  await setHidden(page, true);
  assert.deepEqual(await asked(page, 5000), { status: 0, levels: 0, jobs: 0 }, "nothing while hidden");
  await answer(page, "status", { ...STATUS, projectLanes: 2 });
  await answer(page, "levels", { ...LEVELS, peakLeft: 0.5, bands: [1] });
  await answer(page, "jobs", [job({ state: "done", progress: 100 })]);
  const before = await asked(page, 0);
  await setHidden(page, false);
  assert.deepEqual(await asked(page, 0), before, "shown, it asks for everything at once");
  assert.equal(await text(page, "#state-text"), "Running · 2 tracks");
  assert.equal(await text(page, "#sound-note"), "-6 dBFS");
  assert.equal(await text(page, ".job-share"), "Done");
  assert.deepEqual(await asked(page, 1000), { status: 12, levels: 20, jobs: 4 }, "and asks quickly again");
  await page.close();
});

test("a silent, still page writes nothing", async () => {
  const page = await open({ levels: { ...LEVELS, bands: [0, 0, 0] }, jobs: [job({ state: "done", progress: 100 })] });
  await tick(page, 300);
  await page.evaluate(() => {
    window.__writes = [];
    new MutationObserver((records) => window.__writes.push(...records.map((r) => `${r.type} ${r.target.id || r.target.nodeName}`)))
      .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await tick(page, 5000);
  assert.deepEqual(await page.evaluate(() => window.__writes), []);
  await page.close();
});

test("job cards", async () => {
  const page = await open();
  assert.equal(await hidden(page, "#jobs-empty"), false);
  await answer(page, "jobs", [
    job({ id: "a", title: "Mix <b>x</b>", progress: 42.4 }),
    job({ id: "b", title: "Stems", state: "done", progress: 100, link: "https://harmalux.app/f", download: "https://harmalux.app/d" }),
    job({ id: "c", state: "failed", error: "storage did not take the file (500)" }),
    job({ id: "d", state: "stopped", summary: "" }),
    job({ id: "e", state: "paused-by-site" }),
  ]);
  await tick(page, 250);
  const cards = await page.locator("#jobs .job").evaluateAll((all) => all.map((c) => ({
    cls: c.className, title: c.querySelector(".job-title").textContent, share: c.querySelector(".job-share").textContent,
    detail: c.querySelector(".job-detail").hidden ? null : c.querySelector(".job-detail").textContent,
    width: c.querySelector(".job-bar > div").style.width, actions: !c.querySelector(".job-actions").hidden,
    download: !c.querySelector(".job-download").hidden })));
  assert.deepEqual(cards, [
    { cls: "job running", title: "Mix <b>x</b>", share: "42 %", detail: "Rendering", width: "42.4%", actions: false, download: false },
    { cls: "job done", title: "Stems", share: "Done", detail: "Rendering", width: "100%", actions: true, download: true },
    { cls: "job failed", title: "Mix", share: "Failed", detail: "storage did not take the file (500)", width: "0%", actions: false, download: false },
    { cls: "job stopped", title: "Mix", share: "Stopped", detail: null, width: "0%", actions: false, download: false },
    { cls: "job paused-by-site", title: "Mix", share: "Stopped", detail: "Rendering", width: "0%", actions: false, download: false },
  ]);
  assert.equal(await hidden(page, "#jobs-empty"), true);
  assert.equal(await page.locator("#jobs b").count(), 0, "titles are text, not markup");
  await page.locator("#jobs .job").nth(0).evaluate((c) => (c.dataset.mark = "kept"));
  await answer(page, "open_job", null);
  await page.locator("#jobs .job-open").nth(1).click();
  await page.locator("#jobs .job-download").nth(1).click();
  assert.deepEqual(await calls(page, "open_job"), [{ id: "b", download: false }, { id: "b", download: true }]);
  await answer(page, "jobs", [job({ id: "a", progress: 50 })]);
  await tick(page, 250);
  assert.equal(await page.locator("#jobs .job").count(), 1);
  assert.equal(await page.locator("#jobs .job").first().getAttribute("data-mark"), "kept", "a card is made once and reused");
  await answer(page, "jobs", []);
  await tick(page, 250);
  assert.equal(await page.locator("#jobs .job").count(), 0);
  assert.equal(await hidden(page, "#jobs-empty"), false);
  await page.close();
});

test("connected pages and plugins", async () => {
  const page = await open({ connections: [], status: { ...STATUS, projectLanes: 2 } });
  await page.click("[data-tab=connected]");
  await tick(page, 1);
  assert.equal(await text(page, "#pages"), "No Harmalux tabs. Open Harmalux in Chrome or Edge to steer the app.");
  await answer(page, "connections", [
    { id: 1, site: "<i>harmalux.app</i>", browser: "Chrome on Linux", connectedSeconds: 3660, idleSeconds: 60, playsProject: true, jobs: 2 },
    { id: 2, site: "b.harmalux.app", browser: "", connectedSeconds: 59, idleSeconds: 59, playsProject: false, jobs: 1 },
    { id: 3, site: "c", browser: "Edge", connectedSeconds: 61, idleSeconds: 0, playsProject: false, jobs: 0 },
  ]);
  await tick(page, 1000);
  const rows = await page.locator("#pages .row").evaluateAll((all) => all.map((r) => [...r.children].map((c) => [c.className, c.textContent])));
  assert.deepEqual(rows, [
    [["", "<i>harmalux.app</i>"], ["badge", "Chrome on Linux"], ["row-detail", "plays a project here · 2 jobs handed over · for 1 h 1 min · quiet for 1 min"]],
    [["", "b.harmalux.app"], ["", ""], ["row-detail", "connected · 1 job handed over · for 59 s"]],
    [["", "c"], ["badge", "Edge"], ["row-detail", "connected · for 1 min"]],
  ]);
  assert.equal(await page.locator("#pages i").count(), 0);
  await answer(page, "plugins", [
    { id: "1", name: "Zeta Verb", vendor: "Z", kind: "effect", format: "clap" },
    { id: "2", name: "beta Synth", vendor: "B", kind: "instrument", format: "vst3" },
    { id: "3", name: "Alpha Delay", vendor: "A", kind: "effect", format: "au" },
    { id: "4", name: "Acid", vendor: "C", kind: "instrument", format: "clap" },
  ]);
  await page.click("[data-tab=plugins]");
  await tick(page, 1);
  assert.equal(await text(page, "#plugins-title"), "4 plugins on this computer");
  const plugins = await page.locator("#plugin-list .row").evaluateAll((all) => all.map((r) => [...r.children].map((c) => c.textContent)));
  assert.deepEqual(plugins, [["Acid", "clap", "C · instrument"], ["beta Synth", "vst3", "B · instrument"], ["Alpha Delay", "au", "A · effect"], ["Zeta Verb", "clap", "Z · effect"]]);
  await answer(page, "plugins", [{ id: "1", name: "One", vendor: "V", kind: "effect", format: "clap" }]);
  await answer(page, "rescan_midi", { reject: "no" });
  await page.click("#refresh");
  await tick(page, 1);
  assert.equal(await text(page, "#plugins-title"), "1 plugin on this computer");
  assert.equal(await page.locator("#refresh").evaluate((b) => [b.disabled, b.classList.contains("spinning")].join()), "true,true");
  await tick(page, 390);
  assert.equal(await page.locator("#refresh").evaluate((b) => b.disabled), true);
  await tick(page, 20);
  assert.equal(await page.locator("#refresh").evaluate((b) => [b.disabled, b.classList.contains("spinning")].join()), "false,false");
  assert.equal((await calls(page, "rescan_midi")).length, 1);
  await page.close();
});

test("device tables and device choice", async () => {
  const page = await open({ audio_devices: DEVICES, set_output_device: null });
  await page.click("[data-tab=audio]");
  await tick(page, 1);
  const table = async (id) => page.locator(`#${id} > *`).evaluateAll((all) => all.map((r) =>
    [r.className || r.getAttribute("role"), r.getAttribute("aria-selected"), ...[...r.children].map((c) => c.textContent)]));
  assert.deepEqual(await table("outputs"), [
    ["head", null, "Name", "Type"], ["option", "true", "Test Output A", "Virtual"], ["option", "false", "Test Output B", "—"]]);
  assert.deepEqual(await table("inputs"), [["head", null, "Name", "Type"], ["option", "true", "Mic", "USB"]]);
  const before = (await calls(page, "audio_devices")).length;
  await page.locator("#outputs [role=option]").nth(1).click();
  await tick(page, 1);
  assert.deepEqual(await calls(page, "set_output_device"), [{ device: "Test Output B" }]);
  assert.equal((await calls(page, "audio_devices")).length, before + 1);
  await answer(page, "audio_devices", { ...DEVICES, systemWide: false, followsDefault: true, input: null });
  await tick(page, 5000);
  assert.equal((await calls(page, "audio_devices")).length, before + 1, "no asking while nothing is chosen");
  await page.click("[data-tab=overview]");
  await page.click("[data-tab=audio]");
  await tick(page, 1);
  assert.deepEqual((await table("outputs")).slice(0, 2), [["head", null, "Name", "Type"], ["option", "true", "System default", "Follows the system"]]);
  assert.deepEqual((await table("inputs"))[1], ["option", "true", "System default", "Follows the system"]);
  await page.click("[data-io=input]");
  assert.equal(await hidden(page, "[data-io-panel=input]"), false);
  assert.equal(await hidden(page, "[data-io-panel=output]"), true);
  assert.equal(await attr(page, "[data-io=input]", "aria-selected"), "true");
  await page.close();
});

test("volume: shown, held, sent one at a time, wheel and keys", async () => {
  const page = await open({ audio_devices: { ...DEVICES, volume: null, muted: null } });
  await page.click("[data-tab=audio]");
  await tick(page, 1);
  assert.equal(await hidden(page, "#volume-row"), true);
  assert.equal(await hidden(page, "#volume-none"), false);
  await page.keyboard.press("Alt+ArrowUp");
  assert.equal((await calls(page, "set_output_volume")).length, 0, "no keys without a volume");
  await answer(page, "audio_devices", { ...DEVICES, volume: 0.5, muted: true });
  await page.click("[data-tab=overview]");
  await page.click("[data-tab=audio]");
  await tick(page, 1);
  assert.equal(await hidden(page, "#volume-row"), false);
  assert.equal(await page.locator("#volume").inputValue(), "0.5");
  assert.equal(await page.locator("#volume").evaluate((e) => e.style.getPropertyValue("--level")), "50%");
  assert.equal(await page.locator("#mute").isChecked(), true);
  assert.equal(await attr(page, "#volume-mute", "aria-pressed"), "true");
  assert.ok((await classes(page, "#volume-row")).includes("muted"));
  await answer(page, "audio_devices", { ...DEVICES, volume: 0.5, muted: false });
  await answer(page, "set_output_volume", "hold");
  await page.keyboard.press("Alt+ArrowUp");
  await page.keyboard.press("Alt+ArrowUp");
  await page.keyboard.press("Alt+ArrowUp");
  assert.equal(await page.locator("#volume").inputValue(), "0.6875");
  assert.deepEqual(await calls(page, "set_output_volume"), [{ level: 0.5625 }], "one request in flight");
  await tick(page, 1000);
  assert.equal(await page.locator("#volume").inputValue(), "0.6875", "the chosen level is held against the system's");
  await page.evaluate(() => window.__held.set_output_volume.shift().resolve(null));
  await tick(page, 1);
  assert.deepEqual(await calls(page, "set_output_volume"), [{ level: 0.5625 }, { level: 0.6875 }], "then the newest");
  await page.evaluate(() => window.__held.set_output_volume.shift().reject("gone"));
  await tick(page, 1000);
  assert.equal(await page.locator("#volume").inputValue(), "0.5", "after the hold the system's level shows");
  await answer(page, "set_output_volume", null);
  await page.locator("#volume-row").hover();
  const sent = (await calls(page, "set_output_volume")).length;
  await page.mouse.wheel(0, -100);
  await until(async () => (await calls(page, "set_output_volume")).length > sent, "volume from the wheel");
  assert.equal(Number((await calls(page, "set_output_volume")).at(-1).level).toFixed(3), "0.700");
  await page.evaluate(() => {
    const select = document.createElement("select");
    select.id = "probe";
    document.body.append(select);
  });
  await page.focus("#probe");
  const mutes = (await calls(page, "set_output_muted")).length;
  await page.keyboard.press("Alt+KeyM");
  assert.equal((await calls(page, "set_output_muted")).length, mutes, "keys in a select are left alone");
  await page.close();
});

test("mute: asked of the system, or parked at 0 and given back", async () => {
  const page = await open({ audio_devices: DEVICES, set_output_muted: null, set_output_volume: null });
  await page.click("[data-tab=audio]");
  await tick(page, 1);
  await page.click("#volume-mute");
  await tick(page, 1);
  assert.deepEqual(await calls(page, "set_output_muted"), [{ muted: true }]);
  await answer(page, "set_output_muted", { reject: "This output cannot be muted" });
  await page.keyboard.press("Alt+KeyM");
  await tick(page, 1);
  assert.deepEqual((await calls(page, "set_output_volume")).at(-1), { level: 0 });
  assert.equal(await attr(page, "#volume-mute", "aria-pressed"), "true");
  assert.ok((await classes(page, "#volume-row")).includes("muted"));
  await page.click("#mute");
  await tick(page, 1);
  assert.deepEqual((await calls(page, "set_output_volume")).at(-1), { level: 0.5 }, "the parked level comes back");
  assert.equal((await calls(page, "set_output_muted")).length, 2);
  await page.close();
});

test("the footer opens the site; links and texts stay text", async () => {
  const page = await open({ open_site: null, status: { ...STATUS, midiInputs: ["<img src=x onerror=alert(1)>"], lastNote: "<b>C4</b>" } });
  await page.click("#open");
  assert.deepEqual(await calls(page, "open_site"), [{}]);
  assert.equal(await text(page, "#midi"), "<img src=x onerror=alert(1)>");
  assert.equal(await page.locator("img, b").count(), 0);
  await page.close();
});

for (const [dark, expected] of [[false, ["rgb(255, 255, 255)", "rgb(10, 10, 10)", "#1f9d55", "#c8f04a"]],
                                [true, ["rgb(10, 10, 10)", "rgb(245, 245, 245)", "#1f9d55", "#c8f04a"]]]) {
  test(`colours and sizes, ${dark ? "dark" : "light"}`, async () => {
    const page = await open({}, { dark });
    const look = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      return [body.backgroundColor, body.color, root.getPropertyValue("--ok").trim(), root.getPropertyValue("--accent").trim(),
              body.fontSize, getComputedStyle(document.querySelector("h1")).fontSize];
    });
    assert.deepEqual(look, [...expected, "14px", "19px"]);
    const selected = await page.locator("[data-tab=overview]").evaluate((b) => getComputedStyle(b).borderBottomColor);
    assert.equal(selected, expected[1]);
    await page.close();
  });
}

const profile = mkdtempSync(join(tmpdir(), "harmalux-chromium-"));
let failed = 0;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    viewport: { width: 480, height: 640 },
    timeout: TIMEOUT,
  });
  context.setDefaultTimeout(TIMEOUT);
  for (const page of context.pages()) await page.close();
  await context.route("http://harmalux.test/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path !== "/index.html" && path !== "/status.js") return route.fulfill({ status: 404 });
    const nonce = `n${++nonceCount}`;
    const body = path === "/index.html" ? pageFile("index.html").replaceAll("__HARMALUX_STYLE_NONCE__", nonce) : pageFile("status.js");
    return route.fulfill({
      status: 200, body,
      headers: { "content-type": path === "/index.html" ? "text/html" : "text/javascript", "content-security-policy": policy(path, nonce) },
    });
  });
  for (const { name, body } of cases) {
    try {
      await body();
      console.log(`ok ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n${error.stack}`);
      for (const page of context.pages()) await page.close();
    }
  }
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
