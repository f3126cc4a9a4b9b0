// The status overlay's page: the pill with the voice wave, the spinner or an icon and a label,
// and the close button at its top-right corner. The native side calls `updateState` and
// `showCloseButton`; the page answers with the ready, painted, metrics and level commands.
import "./overlay.css";
import {
  PAINT_ATTEMPTS,
  afterPaintFrames,
  buttonMetrics,
  confirmPaint,
  invokeQuietly,
  invokeUntilDelivered,
  pageApi,
  pillMetrics,
  reportReady,
} from "./bridge";
import { icon } from "./icons";
import {
  BAR_COUNT,
  BLANKING_MS,
  DEFAULT_MAX_BAR_HEIGHT,
  POLL_INTERVAL_MS,
  barHeight,
  normaliseLevel,
  pushHistory,
  smoothDisplay,
  stepBars,
} from "./meter";

const NO_MODEL_TEXT = "Please select a speech model first";
const NOTICE_TEXT = "No input detected";

const overlay = document.getElementById("overlay")!;
const pill = document.getElementById("pill")!;
const indicator = document.getElementById("indicator")!;
const label = document.getElementById("label")!;
const closeBtn = document.getElementById("closeBtn")!;

let currentState = "hidden";
let currentLabel = "";

// The level meter.
let volumePollTimer: ReturnType<typeof setInterval> | undefined;
let volumePollInFlight = false;
let volumeAnimationFrame: number | undefined;
let volumeTarget = 0;
let volumeDisplay = 0;
let volumeStartedAt = 0;
let volumeGateOpen = false;
let volumeHistory: number[] = new Array(BAR_COUNT).fill(0);
let waveLevels: number[] = new Array(BAR_COUNT).fill(0);
let bars: HTMLElement[] = [];
let maxHeights: number[] = [];

const dismissible = () => currentState === "recording" || currentState === "thinking";

function drawBars() {
  waveLevels = stepBars({
    target: volumeTarget,
    display: volumeDisplay,
    history: volumeHistory,
    levels: waveLevels,
  });
  bars.forEach((bar, i) => {
    bar.style.height = barHeight(waveLevels[i], maxHeights[i]);
  });
}

function resetMeter() {
  volumeTarget = 0;
  volumeDisplay = 0;
  volumeStartedAt = performance.now();
  volumeGateOpen = false;
  volumeHistory = new Array(BAR_COUNT).fill(0);
  waveLevels = new Array(BAR_COUNT).fill(0);
  drawBars();
}

function pollLevel() {
  if (currentState !== "recording" || performance.now() - volumeStartedAt < BLANKING_MS) {
    volumeTarget = 0;
    return;
  }
  const api = pageApi();
  if (volumePollInFlight || !api) return;
  volumePollInFlight = true;
  api
    .invoke("recording_audio_level")
    .then(
      (level) => {
        const n = normaliseLevel(level, volumeGateOpen);
        volumeGateOpen = n.gateOpen;
        volumeTarget = n.value;
        volumeHistory = pushHistory(volumeHistory, n.value);
      },
      () => {
        volumeTarget = 0;
      },
    )
    .finally(() => {
      volumePollInFlight = false;
    });
}

function animate() {
  volumeAnimationFrame = undefined;
  if (currentState !== "recording") return;
  volumeDisplay = smoothDisplay(volumeDisplay, volumeTarget);
  drawBars();
  volumeAnimationFrame = requestAnimationFrame(animate);
}

function startMeter(reset: boolean) {
  bars = Array.from(indicator.querySelectorAll<HTMLElement>(".bar"));
  maxHeights = bars.map((bar) => {
    const h = parseFloat(getComputedStyle(bar).getPropertyValue("--max-height"));
    return Number.isFinite(h) ? h : DEFAULT_MAX_BAR_HEIGHT;
  });
  if (reset || volumePollTimer === undefined) resetMeter();
  if (volumePollTimer === undefined) volumePollTimer = setInterval(pollLevel, POLL_INTERVAL_MS);
  if (volumeAnimationFrame === undefined) volumeAnimationFrame = requestAnimationFrame(animate);
}

function stopMeter() {
  if (volumePollTimer !== undefined) clearInterval(volumePollTimer);
  volumePollTimer = undefined;
  if (volumeAnimationFrame !== undefined) cancelAnimationFrame(volumeAnimationFrame);
  volumeAnimationFrame = undefined;
  volumePollInFlight = false;
  resetMeter();
}

let metricsScheduled = false;
function scheduleMetrics() {
  if (metricsScheduled) return;
  metricsScheduled = true;
  requestAnimationFrame(() => {
    metricsScheduled = false;
    const visible = closeBtn.classList.contains("visible") && dismissible();
    invokeQuietly("overlay_pill_metrics", pillMetrics(pill));
    invokeQuietly("overlay_close_button_metrics", buttonMetrics(closeBtn, visible));
  });
}

function setIndicator(...children: Node[]) {
  indicator.replaceChildren(...children);
}

function wave(): HTMLElement {
  const box = document.createElement("span");
  box.className = "wave";
  for (let i = 0; i < BAR_COUNT; i += 1) {
    const bar = document.createElement("span");
    bar.className = "bar";
    box.appendChild(bar);
  }
  return box;
}

function spinner(): HTMLElement {
  const s = document.createElement("span");
  s.className = "spinner";
  return s;
}

function textFor(state: string, customLabel: unknown): string {
  const custom = typeof customLabel === "string" ? customLabel : "";
  switch (state) {
    case "recording":
      return custom;
    case "thinking":
      return "Thinking";
    case "no-model":
      return NO_MODEL_TEXT;
    case "notice":
      return custom || NOTICE_TEXT;
    default:
      return "";
  }
}

function showPill(className: string, text: string, ariaLabel: string | null, ...indicatorChildren: Node[]) {
  pill.className = className;
  if (ariaLabel === null) pill.removeAttribute("aria-label");
  else pill.setAttribute("aria-label", ariaLabel);
  setIndicator(...indicatorChildren);
  label.textContent = text;
  overlay.classList.add("visible");
}

// Counts the calls of updateState, so that the warm-up can tell whether a state came meanwhile.
let stateChanges = 0;

export function updateState(state: string, customLabel?: string, paintToken?: number): void {
  stateChanges += 1;
  const text = textFor(state, customLabel);
  if (state === currentState && text === currentLabel) {
    if (state === "recording") startMeter(false);
    else stopMeter();
    scheduleMetrics();
    confirmPaint("overlay_state_painted", paintToken);
    return;
  }
  // While the pill shows, a new state never makes it narrower: a desktop without a compositor
  // shows the panel's outline (its window shape, which follows the pill a frame later) around
  // whatever the page last drew there, so a pill shrinking in place would show a frame of the old
  // pill's ends beside the new one. Growing needs no such care: the window takes the new width
  // off the screen.
  if (currentState !== "hidden" && state !== "hidden") {
    pill.style.minWidth = `${pill.getBoundingClientRect().width}px`;
  } else {
    pill.style.minWidth = "";
  }
  currentState = state;
  currentLabel = text;
  closeBtn.classList.remove("visible");
  switch (state) {
    case "recording":
      showPill(text ? "pill recording has-label" : "pill recording", text, text || "Listening", wave());
      startMeter(true);
      break;
    case "thinking":
      stopMeter();
      showPill("pill", text, null, spinner());
      break;
    case "no-model":
      stopMeter();
      showPill("pill no-model", text, null, icon("circle-alert", 14, "rgba(255, 204, 0, 0.9)", 2.5));
      break;
    case "notice":
      stopMeter();
      showPill("pill", text, null, icon("info", 14, "rgba(255, 255, 255, 0.72)", 2.2));
      break;
    default:
      currentLabel = "";
      overlay.classList.remove("visible");
      stopMeter();
      pill.className = "pill";
      pill.removeAttribute("aria-label");
      setIndicator();
      label.textContent = "";
      scheduleMetrics();
      return;
  }
  scheduleMetrics();
  confirmPaint("overlay_state_painted", paintToken);
}

// The states the warm-up draws: a press's pill first, then the one that follows its release.
const WARM_UP_STATES = ["recording", "thinking"];

// Draws each warm-up state once while the native side keeps the hidden window off the screen
// right after the page loaded, so that the first show finds the view ready and each state's
// first draw (its elements, styles and code run for the first time) already done; then the page
// is hidden again (unless a state came meanwhile) and the native side is told.
export function warmUp(): void {
  const done = () => invokeUntilDelivered("overlay_warmed_up", undefined, PAINT_ATTEMPTS);
  if (currentState !== "hidden") {
    done();
    return;
  }
  const draw = (index: number) => {
    updateState(WARM_UP_STATES[index]);
    const changes = stateChanges;
    afterPaintFrames(() => {
      if (stateChanges !== changes) {
        done();
      } else if (index + 1 < WARM_UP_STATES.length) {
        draw(index + 1);
      } else {
        updateState("hidden");
        done();
      }
    });
  };
  draw(0);
}

// The widest the pill may be, in CSS pixels (the window's bound on the screen less the room
// beside the pill); a longer label is cut with an ellipsis. Not a positive number: no bound.
export function setPillMaxWidth(width: unknown): void {
  const root = document.documentElement.style;
  if (typeof width === "number" && Number.isFinite(width) && width > 0) {
    root.setProperty("--pill-max-width", `${width}px`);
  } else {
    root.removeProperty("--pill-max-width");
  }
}

export function showCloseButton(show: boolean): void {
  closeBtn.classList.toggle("visible", show === true && dismissible());
  scheduleMetrics();
}

// The button is measured as drawn: once more when its scale-up (or its fade) has ended, so that
// the rectangle is the full one and not that of the animation's first frame. The pill is
// measured again whenever its size changes (its width animates between states).
closeBtn.addEventListener("transitionend", scheduleMetrics);
pill.addEventListener("transitionend", scheduleMetrics);
if (typeof ResizeObserver !== "undefined") new ResizeObserver(scheduleMetrics).observe(pill);

closeBtn.appendChild(icon("x", 10, "white", 2.2));
closeBtn.addEventListener("mousedown", (event) => {
  event.preventDefault();
  event.stopPropagation();
  invokeQuietly("dismiss_overlay");
});

Object.assign(window, { updateState, showCloseButton, setPillMaxWidth, warmUp });
reportReady("overlay_ready");
