// The status window's behaviour: polls the app's commands, fills in the page and drives its
// controls. Every text that comes from outside goes in with textContent, never as markup.
"use strict";
(() => {
  const bridge = window.__HARMALUX__;
  const call = (cmd, args) => (bridge ? bridge.invoke(cmd, args) : Promise.reject("The app's bridge is missing"));
  const $ = (id) => document.getElementById(id);
  // Each writer changes the page only when the value differs from what it shows: the readings
  // come 36 times a second, and a write of the same value still costs a style pass and a repaint.
  const setText = (node, text) => {
    if (node.textContent !== text) node.textContent = text;
  };
  const setAttr = (node, name, value) => {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  };
  const setHidden = (node, hidden) => {
    if (node.hidden !== hidden) node.hidden = hidden;
  };
  const make = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  let tab = "overview";
  const TABS = {
    project: ["overview", "audio", "midi", "plugins", "connected"],
    idle: ["overview", "audio", "midi", "connected"],
  };
  let mode = null;
  let seenNotes = null;
  let inputOpen = false;
  let knownMidi = null;
  const held = { left: 0, right: 0, input: 0 };
  const jobCards = new Map();
  let volume = null;
  let volumeHeld = null;
  let volumeQueued = null;
  let volumeSending = false;
  let volumeSettled = null;
  let parkedLevel = null;
  const HOLD_VOLUME_MS = 1200;
  const VOLUME_STEP = 1 / 16;
  const SYSTEM_DEFAULT = { value: "", label: "System default", kind: "Follows the system" };

  const tabButtons = [...document.querySelectorAll("[data-tab]")];
  const panels = [...document.querySelectorAll("[data-panel]")];
  const midiTab = tabButtons.find((b) => b.dataset.tab === "midi");
  const testButtons = [$("mic-test"), $("input-test")];
  const volumeRow = $("volume-row");
  const slider = $("volume");
  const muteBox = $("mute");
  const muteButton = $("volume-mute");
  const refreshButton = $("refresh");

  // --- tabs and modes ---

  function select(name) {
    tab = name;
    for (const button of tabButtons) button.setAttribute("aria-selected", String(button.dataset.tab === name));
    for (const panel of panels) panel.hidden = panel.dataset.panel !== name;
    if (name === "plugins") refreshPlugins();
    else if (name === "audio") refreshDevices();
    else if (name === "overview" && !document.hidden) refreshSound();
    if (name === "connected") pagesPoll.start();
    else pagesPoll.stop();
  }

  function applyMode(status) {
    const next = status.projectLanes != null ? "project" : "idle";
    if (next === mode) return;
    mode = next;
    const shown = TABS[mode];
    for (const button of tabButtons) button.hidden = !shown.includes(button.dataset.tab);
    if (!shown.includes(tab)) select("overview");
  }

  // --- status ---

  const plural = (count, word) => `${count} ${word}${count === 1 ? "" : "s"}`;
  const hasText = (value) => typeof value === "string" && value !== "";

  // Each refresh says whether what it shows may still be moving (see `poll`).
  let shownStatus = null;
  async function refresh() {
    let status;
    try {
      status = await call("status");
    } catch {
      return false;
    }
    const key = JSON.stringify(status);
    if (key === shownStatus) return false;
    shownStatus = key;
    const lines = status.midiInputs || [];
    noticeMidi(lines);
    applyMode(status);
    const problem = hasText(status.problem);
    $("state").classList.toggle("problem", problem);
    setText(
      $("state-text"),
      problem
        ? status.problem
        : status.projectLanes != null ? `Running · ${plural(status.projectLanes, "track")}` : "Running",
    );
    const rate = status.sampleRate;
    setText($("audio"), rate > 0 ? `${status.outputDevice} · ${rate / 1000} kHz` : "Starting…");
    setText($("driver"), hasText(status.driver) ? status.driver : "—");
    setText(
      $("buffer"),
      rate > 0 ? `${status.bufferFrames} frames · ${((status.bufferFrames / rate) * 1000).toFixed(1)} ms` : "—",
    );
    setText($("midi"), lines.length ? lines.join(", ") : "No devices");
    setText($("note"), status.lastNote ?? "No notes yet");
    flashMidi(status.noteCount);
    inputOpen = status.audioInput != null;
    setText($("input"), inputOpen ? `Open · ${status.audioInput}` : "Closed (opens while you record)");
    const micState = $("mic-state");
    micState.classList.toggle("recording", !!status.recording);
    micState.classList.toggle("listening", !status.recording && inputOpen);
    setText(
      $("mic-text"),
      status.recording
        ? `Recording · ${status.audioInput ?? ""}`
        : inputOpen ? `Listening · ${status.audioInput}` : `Closed · ${status.preferredInput ?? "System default"}`,
    );
    for (const button of testButtons) {
      setAttr(button, "aria-pressed", String(!!status.testingInput));
      setText(button, status.testingInput ? "Stop test" : "Test mic");
    }
    setText(
      $("keyboard"),
      status.keyboard ? "Harmalux Keyboard is on for other music apps" : status.keyboardProblem ?? "Off",
    );
    return true;
  }

  // --- MIDI notices, the note dot and the toast ---

  function deviceName(lines) {
    const words = lines.map((line) => line.split(/\s+/).filter((word) => word !== ""));
    const shared = [];
    for (let i = 0; i < words[0].length && words.every((w) => w[i] === words[0][i]); i++) shared.push(words[0][i]);
    return shared.length ? shared.join(" ") : lines[0];
  }

  let attentionTimer = 0;
  function noticeMidi(lines) {
    const now = new Set(lines);
    if (knownMidi === null) {
      knownMidi = now;
      return;
    }
    const added = [...now].filter((line) => !knownMidi.has(line));
    const gone = [...knownMidi].filter((line) => !now.has(line));
    knownMidi = now;
    if (added.length) {
      toast(`${deviceName(added)} connected`, false);
      midiTab.classList.add("attention");
      clearTimeout(attentionTimer);
      attentionTimer = setTimeout(() => midiTab.classList.remove("attention"), 2500);
    } else if (gone.length) {
      toast(`${deviceName(gone)} disconnected`, true);
    }
  }

  let litTimer = 0;
  function flashMidi(count) {
    const changed = seenNotes !== null && count !== seenNotes;
    seenNotes = count;
    if (!changed) return;
    const dot = $("midi-dot");
    dot.classList.add("lit");
    clearTimeout(litTimer);
    litTimer = setTimeout(() => dot.classList.remove("lit"), 160);
  }

  let toastTimer = 0;
  function toast(text, gone) {
    const box = $("toast");
    $("toast-text").textContent = text;
    box.classList.toggle("gone", gone);
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => (box.hidden = true), 3500);
  }

  // --- meters and sound ---

  const dbfs = (peak) => 20 * Math.log10(Math.max(peak, 1e-9));
  // Below this a meter shows nothing (-60 dBFS is its floor).
  const SILENT_PEAK = 0.001;
  const dbText = (peak) => {
    const rounded = Math.round(dbfs(peak));
    return rounded === 0 ? "0" : String(rounded);
  };

  // The cut of each meter as last written (the style's own reading may spell it differently).
  const meterCuts = new Map();
  function paintMeter(id, peak) {
    const share = Math.min(Math.max((dbfs(peak) + 60) / 60, 0), 1);
    const cut = `inset(0 ${(1 - share) * 100}% 0 0)`;
    if (meterCuts.get(id) === cut) return;
    meterCuts.set(id, cut);
    $(id).style.clipPath = cut;
  }

  // What the spectrum shows: its bands, size and colour. Redrawn only when one of them changes,
  // so a silent, still output costs no drawing at all.
  let drawnSpectrum = null;
  function drawSpectrum(bands) {
    const canvas = $("spectrum");
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * ratio);
    const height = Math.round(canvas.clientHeight * ratio);
    const colour = getComputedStyle(document.documentElement).getPropertyValue("--ok").trim();
    const shown = [width, height, ratio, colour, ...bands];
    if (drawnSpectrum && drawnSpectrum.length === shown.length && drawnSpectrum.every((v, i) => v === shown[i])) return;
    drawnSpectrum = shown;
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) return;
    context.fillStyle = colour;
    const bar = canvas.width / Math.max(bands.length, 1);
    bands.forEach((level, i) => {
      const tall = Math.max(level * canvas.height, ratio);
      context.globalAlpha = level > 0 ? 0.9 : 0.25;
      context.fillRect(i * bar + ratio, canvas.height - tall, bar - 2 * ratio, tall);
    });
    context.globalAlpha = 1;
  }

  async function refreshSound() {
    let levels;
    try {
      levels = await call("levels");
    } catch {
      return false;
    }
    held.left = Math.max(levels.peakLeft, 0.85 * held.left);
    held.right = Math.max(levels.peakRight, 0.85 * held.right);
    held.input = Math.max(levels.inputPeak, 0.85 * held.input);
    paintMeter("meter-left", held.left);
    paintMeter("meter-right", held.right);
    paintMeter("meter-input", held.input);
    paintMeter("meter-mic", held.input);
    setText(
      $("mic-note"),
      !inputOpen
        ? "Pick the input under Audio. It opens while you record, or with Test mic."
        : held.input >= 1 ? "Clipping — turn the input gain down"
        : held.input > 0.001 ? `${dbText(held.input)} dBFS` : "Silent",
    );
    const bands = levels.bands || [];
    const louder = Math.max(held.left, held.right);
    if (tab === "overview") {
      setText(
        $("sound-note"),
        louder >= 0.001 ? (louder >= 1 ? "Clipping — turn it down" : `${dbText(louder)} dBFS`) : "Silent",
      );
      drawSpectrum(bands);
    }
    return louder > SILENT_PEAK || held.input > SILENT_PEAK || bands.some((level) => level > 0);
  }

  // --- jobs ---

  function jobCard(id) {
    const card = make("div", "job");
    const head = make("div", "job-head");
    const title = make("span", "job-title");
    const share = make("span", "job-share");
    head.append(title, share);
    const detail = make("div", "job-detail");
    const bar = make("div", "job-bar");
    const fill = make("div");
    bar.append(fill);
    const actions = make("div", "job-actions");
    actions.hidden = true;
    const open = make("button", "job-open", "Go to file");
    const download = make("button", "job-download secondary", "Download");
    for (const [button, wanted] of [[open, false], [download, true]]) {
      button.type = "button";
      button.addEventListener("click", () => call("open_job", { id, download: wanted }).catch(() => {}));
    }
    actions.append(open, download);
    card.append(head, detail, bar, actions);
    return { card, title, share, detail, fill, actions, download };
  }

  function fillJob(parts, job) {
    const className = `job ${job.state}`;
    if (parts.card.className !== className) parts.card.className = className;
    setText(parts.title, job.title);
    setText(
      parts.share,
      job.state === "running" ? `${Math.round(job.progress)} %`
      : job.state === "done" ? "Done" : job.state === "failed" ? "Failed" : "Stopped",
    );
    const detail = hasText(job.error) ? job.error : job.summary ?? "";
    setText(parts.detail, detail);
    setHidden(parts.detail, detail === "");
    if (parts.width !== job.progress) {
      parts.width = job.progress;
      parts.fill.style.width = `${job.progress}%`;
    }
    setHidden(parts.actions, !job.link);
    setHidden(parts.download, !job.download);
  }

  let shownJobs = null;
  async function refreshJobs() {
    let jobs;
    try {
      jobs = await call("jobs");
    } catch {
      return false;
    }
    const key = JSON.stringify(jobs);
    const running = jobs.some((job) => job.state === "running");
    if (key === shownJobs) return running;
    shownJobs = key;
    const wanted = [];
    for (const job of jobs) {
      if (!jobCards.has(job.id)) jobCards.set(job.id, jobCard(job.id));
      const parts = jobCards.get(job.id);
      fillJob(parts, job);
      wanted.push(parts.card);
    }
    const ids = new Set(jobs.map((job) => job.id));
    for (const id of [...jobCards.keys()]) if (!ids.has(id)) jobCards.delete(id);
    const list = $("jobs");
    const shown = [...list.children];
    if (shown.length !== wanted.length || wanted.some((card, i) => shown[i] !== card)) list.replaceChildren(...wanted);
    setHidden($("jobs-empty"), wanted.length > 0);
    return true;
  }

  // --- lists ---

  function row(title, badge, detail) {
    const line = make("div", "row");
    line.append(make("span", null, title));
    line.append(badge ? make("span", "badge", badge) : make("span"));
    if (detail) line.append(make("span", "row-detail", detail));
    return line;
  }

  function ago(seconds) {
    if (seconds < 60) return `${seconds} s`;
    if (seconds < 3600) return `${Math.floor(seconds / 60)} min`;
    return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
  }

  async function refreshPages() {
    let pages;
    try {
      pages = await call("connections");
    } catch {
      return false;
    }
    const list = $("pages");
    if (!pages.length) {
      list.replaceChildren(make("p", "empty", "No Harmalux tabs. Open Harmalux in Chrome or Edge to steer the app."));
      return;
    }
    list.replaceChildren(
      ...pages.map((page) => {
        const doing = page.playsProject ? "plays a project here" : "connected";
        const jobs = page.jobs ? ` · ${plural(page.jobs, "job")} handed over` : "";
        const quiet = page.idleSeconds >= 60 ? ` · quiet for ${ago(page.idleSeconds)}` : "";
        return row(page.site, page.browser, `${doing}${jobs} · for ${ago(page.connectedSeconds)}${quiet}`);
      }),
    );
    return true;
  }

  async function refreshPlugins() {
    let plugins;
    try {
      plugins = await call("plugins");
    } catch {
      return;
    }
    $("plugins-title").textContent = `${plural(plugins.length, "plugin")} on this computer`;
    const instrument = (plugin) => (plugin.kind === "instrument" ? 0 : 1);
    const sorted = [...plugins].sort((a, b) => instrument(a) - instrument(b) || a.name.localeCompare(b.name));
    $("plugin-list").replaceChildren(
      ...sorted.map((plugin) => row(plugin.name, plugin.format, `${plugin.vendor} · ${plugin.kind}`)),
    );
  }

  // --- devices and volume ---

  function deviceTable(table, rows, chosen, command) {
    const key = JSON.stringify([rows, chosen]);
    if (table.dataset.key === key) return;
    table.dataset.key = key;
    const head = make("div", "head");
    head.append(make("span", null, "Name"), make("span", null, "Type"));
    const options = rows.map((entry) => {
      const option = make("button");
      option.type = "button";
      option.setAttribute("role", "option");
      option.setAttribute("aria-selected", String(entry.value === chosen));
      option.append(make("span", "name", entry.label), make("span", "kind", entry.kind || "—"));
      option.addEventListener("click", async () => {
        try {
          await call(command, { device: entry.value });
        } catch {
          return;
        }
        refreshDevices();
      });
      return option;
    });
    table.replaceChildren(head, ...options);
  }

  async function refreshDevices() {
    let devices;
    try {
      devices = await call("audio_devices");
    } catch {
      return;
    }
    showVolume(devices);
    const rows = (list) => [
      ...(devices.systemWide ? [] : [SYSTEM_DEFAULT]),
      ...(list || []).map((device) => ({ value: device.name, label: device.name, kind: device.kind })),
    ];
    const chosenOutput = devices.followsDefault && !devices.systemWide ? "" : devices.output;
    deviceTable($("outputs"), rows(devices.outputs), chosenOutput, "set_output_device");
    deviceTable($("inputs"), rows(devices.inputs), devices.input ?? "", "set_input_device");
  }

  function paintVolume(level) {
    slider.value = String(level);
    slider.style.setProperty("--level", `${level * 100}%`);
  }

  function showVolume(devices) {
    if (devices.volume == null) {
      volumeRow.hidden = true;
      $("volume-none").hidden = false;
      volume = null;
      return;
    }
    volumeRow.hidden = false;
    $("volume-none").hidden = true;
    if (volumeHeld && (Date.now() >= volumeHeld.until || Math.abs(devices.volume - volumeHeld.level) <= 0.01)) {
      volumeHeld = null;
    }
    const level = volumeHeld ? volumeHeld.level : devices.volume;
    const muted = devices.muted === true || (parkedLevel !== null && level === 0);
    if (level > 0) parkedLevel = null;
    volume = { level, muted: devices.muted === true };
    paintVolume(level);
    muteBox.checked = muted;
    muteButton.setAttribute("aria-pressed", String(muted));
    volumeRow.classList.toggle("muted", muted);
  }

  async function sendVolume() {
    if (volumeSending) return;
    volumeSending = true;
    try {
      while (volumeQueued !== null) {
        const level = volumeQueued;
        volumeQueued = null;
        try {
          await call("set_output_volume", { level });
        } catch {
          // The next devices reading shows the system's level once the hold has passed.
        }
      }
    } finally {
      volumeSending = false;
    }
  }

  function chooseVolume(level) {
    const chosen = Math.min(Math.max(level, 0), 1);
    volumeHeld = { level: chosen, until: Date.now() + HOLD_VOLUME_MS };
    volume = { level: chosen, muted: volume ? volume.muted : false };
    paintVolume(chosen);
    volumeQueued = chosen;
    sendVolume();
    // Once the hold has passed, the system's own level shows again.
    clearTimeout(volumeSettled);
    volumeSettled = setTimeout(() => tab === "audio" && refreshDevices(), HOLD_VOLUME_MS);
  }

  async function toggleMute() {
    if (!volume) return;
    const wasMuted = muteButton.getAttribute("aria-pressed") === "true";
    if (parkedLevel !== null) {
      const level = parkedLevel;
      parkedLevel = null;
      chooseVolume(level);
      return;
    }
    try {
      await call("set_output_muted", { muted: !wasMuted });
    } catch {
      if (wasMuted) return;
      // An output with a volume but no mute of its own: park the level and go to 0.
      parkedLevel = volume.level;
      chooseVolume(0);
    }
    refreshDevices();
  }

  // --- asking the app ---

  // Each bridge call costs the web view a round trip to the app: while an answer stays the same it
  // is asked for less often, and its first change brings the quick rate back.
  const QUIET_AFTER_MS = 2000;

  // Asks at once when started, then `fastMs` after each answer, or `slowMs` once `ask` has said
  // for QUIET_AFTER_MS that nothing moves; stopped, it asks no more.
  function poll(ask, fastMs, slowMs = fastMs) {
    let run = 0;
    let timer = 0;
    return {
      start() {
        if (timer) return;
        const mine = ++run;
        let moved = Date.now();
        const next = async () => {
          timer = -1;
          if (await ask()) moved = Date.now();
          if (mine !== run) return;
          timer = setTimeout(next, Date.now() - moved < QUIET_AFTER_MS ? fastMs : slowMs);
        };
        next();
      },
      stop() {
        ++run;
        if (timer > 0) clearTimeout(timer);
        timer = 0;
      },
    };
  }

  const statusPoll = poll(refresh, 80, 250);
  const soundPoll = poll(refreshSound, 50, 250);
  const jobsPoll = poll(refreshJobs, 250, 1000);
  const pagesPoll = poll(refreshPages, 1000);

  // --- handlers ---

  for (const button of tabButtons) button.addEventListener("click", () => select(button.dataset.tab));

  const ioButtons = [...document.querySelectorAll("[data-io]")];
  for (const button of ioButtons) {
    button.addEventListener("click", () => {
      for (const other of ioButtons) other.setAttribute("aria-selected", String(other === button));
      for (const panel of document.querySelectorAll("[data-io-panel]")) {
        panel.hidden = panel.dataset.ioPanel !== button.dataset.io;
      }
    });
  }

  slider.addEventListener("input", () => chooseVolume(Number(slider.value)));
  muteButton.addEventListener("click", () => toggleMute());
  muteBox.addEventListener("change", () => toggleMute());

  volumeRow.addEventListener(
    "wheel",
    (event) => {
      if (!volume) return;
      event.preventDefault();
      const up = -event.deltaY;
      const right = event.deltaX;
      const movement = Math.abs(right) > Math.abs(up) ? right : up;
      const per = event.deltaMode === WheelEvent.DOM_DELTA_LINE ? 0.02 : 0.002;
      chooseVolume(volume.level + movement * per);
    },
    { passive: false },
  );

  document.addEventListener("keydown", (event) => {
    if (!volume || !event.altKey) return;
    if (event.target instanceof Element && event.target.closest("select")) return;
    if (event.code === "KeyM") {
      event.preventDefault();
      toggleMute();
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      event.preventDefault();
      chooseVolume(volume.level + (event.key === "ArrowUp" ? VOLUME_STEP : -VOLUME_STEP));
    }
  });

  refreshButton.addEventListener("click", async () => {
    refreshButton.disabled = true;
    refreshButton.classList.add("spinning");
    try {
      await call("rescan_midi").catch(() => {});
      await refresh();
      if (tab === "audio") await refreshDevices();
      else if (tab === "plugins") await refreshPlugins();
      else if (tab === "connected") await refreshPages();
    } finally {
      setTimeout(() => {
        refreshButton.classList.remove("spinning");
        refreshButton.disabled = false;
      }, 400);
    }
  });

  for (const button of testButtons) {
    button.addEventListener("click", () => {
      const on = button.getAttribute("aria-pressed") !== "true";
      call("test_input", { on }).catch(() => {});
    });
  }

  $("open").addEventListener("click", () => call("open_site").catch(() => {}));

  // The window asks the app only while it is shown: hidden, it neither asks nor draws, and shown
  // again it asks for everything at once, so that it is right the moment it is seen.
  const polls = [statusPoll, soundPoll, jobsPoll];
  function followVisibility() {
    if (document.hidden) {
      for (const each of [...polls, pagesPoll]) each.stop();
      return;
    }
    // What the meters held when the window was hidden is long gone.
    held.left = held.right = held.input = 0;
    for (const each of polls) each.start();
    if (tab === "connected") pagesPoll.start();
    // The devices are asked for when their tab is shown (the window shown again included) and
    // after a choice: each answer costs the system's sound server a round of questions.
    else if (tab === "audio") refreshDevices();
  }
  document.addEventListener("visibilitychange", followVisibility);
  followVisibility();
})();
