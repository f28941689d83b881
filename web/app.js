// Korvo Cast Player: talks to the Korvo Cast Bridge on this computer
// (http://127.0.0.1:PORT) to list the screens and to play and control media.
// Plain browser JavaScript, no build step.

const DEFAULT_PORT = 51711;
const EXPECTED_APP = "korvo-cast-bridge";

const $ = (id) => document.getElementById(id);

const state = {
  port: DEFAULT_PORT,
  connected: false,
  screens: [],
  chosenId: null,
  busy: false,
};

// ---- talking to the bridge ------------------------------------------------

class BridgeError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind; // "down", "refused", "answer"
  }
}

function bridgeUrl(path) {
  return `http://127.0.0.1:${state.port}${path}`;
}

// A failed fetch is either nothing listening or the bridge refusing this page
// (its refusal carries no cross-origin headers, so the browser hides it).
// An opaque request tells the two apart: it succeeds whenever anything answers.
async function whyUnreachable() {
  try {
    await fetch(bridgeUrl("/hello"), { mode: "no-cors", cache: "no-store" });
    return new BridgeError("refused", refusalText());
  } catch {
    return new BridgeError("down", `Nothing answers on port ${state.port} of this computer. Is the bridge running?`);
  }
}

function refusalText() {
  return `The bridge is running but does not allow this page (${location.origin}). ` +
    "Open the player from its own address, or from http://localhost with a port.";
}

function sentence(text) {
  const t = String(text).trim();
  if (!t) return "Something went wrong.";
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : first + ".";
}

// Every answer that is not a success, in plain words.
function explain(status, text) {
  if (status === 400) {
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === "string") {
        let words = sentence(body.error);
        if (body.error.includes("not in the list")) words += " Press “Find screens”.";
        return new BridgeError("answer", words);
      }
    } catch {
      // not JSON: the bridge could not read the request, below
    }
  }
  if (status === 403) return new BridgeError("refused", refusalText());
  if ([400, 413, 415, 422].includes(status)) {
    return new BridgeError("answer", `The bridge could not read the request: ${text || `HTTP ${status}`}`);
  }
  if (status === 404 || status === 405) {
    return new BridgeError("answer", `This bridge does not know that request (HTTP ${status}). Is it up to date?`);
  }
  return new BridgeError("answer", `The bridge answered HTTP ${status}${text ? `: ${text}` : ""}`);
}

async function callBridge(method, path, body) {
  const init = { method, cache: "no-store" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(bridgeUrl(path), init);
  } catch {
    throw await whyUnreachable();
  }
  const text = await res.text();
  if (!res.ok) throw explain(res.status, text);
  try {
    return JSON.parse(text);
  } catch {
    throw new BridgeError("answer", "The bridge sent an answer this page cannot read.");
  }
}

// ---- what the page shows --------------------------------------------------

function showMessage(text, good) {
  const m = $("message");
  m.textContent = text;
  m.className = "message " + (good ? "ok" : "bad");
  m.hidden = false;
}

function showError(err) {
  if (err instanceof BridgeError && err.kind !== "answer") setConnected(false, err);
  showMessage(err instanceof BridgeError ? err.message : `Unexpected problem: ${err}`, false);
}

function setConnected(connected, err) {
  state.connected = connected;
  const status = $("bridge-status");
  if (connected) {
    status.textContent = `Connected to the bridge on port ${state.port}.`;
    status.className = "note ok";
    $("bridge-help").hidden = true;
  } else {
    status.textContent = err ? err.message : "Not connected.";
    status.className = "note bad";
    $("bridge-help").hidden = !err || err.kind !== "down";
  }
  refreshButtons();
}

function chosenScreen() {
  return state.screens.find((s) => s.id === state.chosenId) || null;
}

function refreshButtons() {
  const screen = chosenScreen();
  const usable = state.connected && !state.busy && screen !== null && screen.can_cast;
  $("find").disabled = !state.connected || state.busy;
  for (const id of ["play", "pause", "resume", "stop", "seek"]) $(id).disabled = !usable;
  const dlna = usable && screen.kind === "dlna";
  $("status").disabled = !dlna;
  $("status").title = usable && !dlna ? "Only DLNA screens tell where playback stands." : "";
}

const KIND_NAMES = { chromecast: "Chromecast", dlna: "DLNA", airplay: "AirPlay" };

function whyNotUsable(screen) {
  if (screen.kind === "airplay") return "AirPlay: use Safari's AirPlay button for it.";
  if (screen.kind === "dlna") return "This renderer cannot be controlled.";
  return "This screen cannot be used.";
}

function renderScreens() {
  const list = $("screens");
  list.replaceChildren();
  for (const screen of state.screens) {
    const li = document.createElement("li");
    li.dataset.id = screen.id;
    li.dataset.kind = screen.kind;
    if (!screen.can_cast) li.classList.add("unusable");
    if (screen.id === state.chosenId) li.classList.add("chosen");

    const label = document.createElement("label");
    const radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "screen";
    radio.value = screen.id;
    radio.disabled = !screen.can_cast;
    radio.checked = screen.id === state.chosenId;
    radio.addEventListener("change", () => {
      state.chosenId = screen.id;
      renderScreens();
      refreshButtons();
      $("playback").textContent = "";
    });

    const text = document.createElement("span");
    const name = document.createElement("span");
    name.className = "screen-name";
    name.textContent = screen.name || "(no name)";
    const kind = document.createElement("span");
    kind.className = "kind" + (screen.can_cast ? "" : " no");
    kind.textContent = (KIND_NAMES[screen.kind] || screen.kind) + (screen.can_cast ? " · can cast" : " · can't cast");
    const meta = document.createElement("span");
    meta.className = "screen-meta";
    const where = `${screen.host}:${screen.port}`;
    meta.textContent = screen.model ? `${screen.model} · ${where}` : where;
    text.append(name, kind, meta);
    if (!screen.can_cast) {
      const why = document.createElement("span");
      why.className = "screen-meta";
      why.textContent = whyNotUsable(screen);
      text.append(why);
    }
    label.append(radio, text);
    li.append(label);
    list.append(li);
  }
}

// ---- actions --------------------------------------------------------------

async function busy(button, work) {
  state.busy = true;
  refreshButtons();
  try {
    await work();
  } catch (err) {
    showError(err);
  } finally {
    state.busy = false;
    refreshButtons();
    if (button) button.focus();
  }
}

async function connect() {
  const port = Number($("port").value);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    setConnected(false, new BridgeError("answer", "Enter a port between 1 and 65535."));
    return;
  }
  state.port = port;
  try {
    localStorage.setItem("korvo-bridge-port", String(port));
  } catch {
    // storage may be off; the port field still works
  }
  $("bridge-status").textContent = "Looking for the bridge…";
  $("bridge-status").className = "note";
  try {
    const hello = await callBridge("GET", "/hello");
    if (!hello || hello.app !== EXPECTED_APP) {
      setConnected(false, new BridgeError("answer", `Port ${port} answers, but not as the Korvo Cast Bridge.`));
      return;
    }
    setConnected(true);
    $("message").hidden = true;
  } catch (err) {
    setConnected(false, err instanceof BridgeError ? err : new BridgeError("down", String(err)));
  }
}

async function findScreens() {
  const note = $("find-status");
  note.textContent = "Searching your network… (about 3 seconds)";
  try {
    const screens = await callBridge("GET", "/devices");
    state.screens = Array.isArray(screens) ? screens : [];
    if (!state.screens.some((s) => s.id === state.chosenId && s.can_cast)) {
      const usable = state.screens.filter((s) => s.can_cast);
      state.chosenId = usable.length === 1 ? usable[0].id : null;
    }
    renderScreens();
    const n = state.screens.length;
    note.textContent = n === 0 ? "No screens found. Are they on and on the same network?"
      : `${n} screen${n === 1 ? "" : "s"} found.`;
  } catch (err) {
    note.textContent = "";
    throw err;
  }
}

async function play() {
  const screen = chosenScreen();
  const link = $("link").value.trim();
  if (!link) {
    showMessage("Enter the link of the video to play.", false);
    return;
  }
  const body = { device_id: screen.id, link };
  const title = $("title").value;
  if (title.trim()) body.title = title;
  showMessage(`Sending to ${screen.name}… finding the video can take a while.`, true);
  const answer = await callBridge("POST", "/play", body);
  showMessage(`Playing “${answer.title}” on ${answer.device}.`, true);
}

const ACTION_WORDS = { pause: "Paused", resume: "Resumed", stop: "Stopped" };

async function control(action, secs) {
  const screen = chosenScreen();
  const body = { device_id: screen.id, action };
  if (secs !== undefined) body.secs = secs;
  return callBridge("POST", "/control", body);
}

// "90", "1:30" or "1:02:05" to whole seconds; null when unreadable.
function parseTime(text) {
  const t = text.trim();
  if (!/^\d+(:\d{1,2}){0,2}$/.test(t)) return null;
  return t.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);
}

function clock(secs) {
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = secs % 60;
  const mm = h ? String(m).padStart(2, "0") : String(m);
  return (h ? `${h}:` : "") + `${mm}:${String(s).padStart(2, "0")}`;
}

const STATES = {
  PLAYING: "Playing",
  PAUSED_PLAYBACK: "Paused",
  PAUSED_RECORDING: "Paused",
  STOPPED: "Stopped",
  TRANSITIONING: "Loading",
  NO_MEDIA_PRESENT: "Nothing loaded",
  UNKNOWN: "The screen does not say what it is doing",
};

function describeStatus(s) {
  const words = STATES[s.state] || s.state;
  if (!s.duration && !s.position) return `${words}.`;
  return `${words} at ${clock(s.position)} of ${clock(s.duration)}.`;
}

// ---- start ----------------------------------------------------------------

// The port of the bridge that served this page (korvo-cast bridge --page), or
// null when the page comes from elsewhere.
async function servingBridgePort() {
  if (location.protocol !== "http:" || !["127.0.0.1", "localhost"].includes(location.hostname)) return null;
  try {
    const res = await fetch("/hello", { cache: "no-store" });
    const hello = res.ok ? await res.json() : null;
    return hello && hello.app === EXPECTED_APP ? Number(location.port || 80) : null;
  } catch {
    return null;
  }
}

function start() {
  const fromQuery = Number(new URLSearchParams(location.search).get("port"));
  let saved = null;
  try {
    saved = Number(localStorage.getItem("korvo-bridge-port"));
  } catch {
    saved = null;
  }
  const queried = Number.isInteger(fromQuery) && fromQuery > 0 ? fromQuery : null;
  $("port").value = String(queried || saved || DEFAULT_PORT);

  $("bridge-form").addEventListener("submit", (e) => {
    e.preventDefault();
    busy($("connect"), connect);
  });
  $("find").addEventListener("click", () => busy($("find"), findScreens));
  $("play-form").addEventListener("submit", (e) => {
    e.preventDefault();
    busy($("play"), play);
  });
  for (const action of ["pause", "resume", "stop"]) {
    $(action).addEventListener("click", () =>
      busy($(action), async () => {
        await control(action);
        showMessage(`${ACTION_WORDS[action]} on ${chosenScreen().name}.`, true);
      }));
  }
  $("seek-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const secs = parseTime($("seek-to").value);
    if (secs === null) {
      showMessage("Enter the time as seconds (90) or as minutes and seconds (1:30).", false);
      return;
    }
    busy($("seek"), async () => {
      await control("seek", secs);
      showMessage(`Moved to ${clock(secs)} on ${chosenScreen().name}.`, true);
    });
  });
  $("status").addEventListener("click", () =>
    busy($("status"), async () => {
      const s = await control("status");
      $("playback").textContent = describeStatus(s);
    }));

  refreshButtons();
  busy(null, async () => {
    const own = queried ? null : await servingBridgePort();
    if (own) $("port").value = String(own);
    await connect();
  });
}

start();
