// The result panel's page: one line of text with a Copy and a close button. The native side
// calls setResultText, show, hide, shakeOverlay, setCopySucceeded and setCopyFailed; the page
// reports its buttons' rectangles and, when a click reaches it (no global click capture runs),
// copies or closes by itself.
import "./result.css";
import {
  buttonMetrics,
  confirmPaint,
  invokeQuietly,
  pageApi,
  pillMetrics,
  reportReady,
} from "./bridge";
import { icon } from "./icons";

export const SHAKE_MS = 500;
export const FAILED_MARK_MS = 1200;
export const COPIED_CLOSE_MS = 600;

const pill = document.getElementById("pill")!;
const text = document.getElementById("resultText")!;
const copyBtn = document.getElementById("copyBtn") as HTMLButtonElement;
const copyLabel = document.getElementById("copyLabel")!;
const closeBtn = document.getElementById("closeBtn")!;

let resultText = "";
let shakeTimer: ReturnType<typeof setTimeout> | undefined;
let failedTimer: ReturnType<typeof setTimeout> | undefined;

let metricsScheduled = false;
function scheduleMetrics() {
  if (metricsScheduled) return;
  metricsScheduled = true;
  requestAnimationFrame(() => {
    metricsScheduled = false;
    const visible = pill.classList.contains("visible");
    invokeQuietly("result_overlay_pill_metrics", pillMetrics(pill));
    invokeQuietly("result_overlay_close_button_metrics", buttonMetrics(closeBtn, visible));
    invokeQuietly("result_overlay_copy_button_metrics", buttonMetrics(copyBtn, visible));
  });
}

export function setResultText(value: string): void {
  resultText = String(value);
  text.textContent = resultText;
}

function resetCopyButton() {
  if (failedTimer !== undefined) clearTimeout(failedTimer);
  failedTimer = undefined;
  copyLabel.textContent = "Copy";
  copyBtn.classList.remove("succeeded", "failed");
  copyBtn.disabled = false;
}

// The pill appears at once: the native side brings the window onto the screen only once the page
// has painted it, so a fade would only be seen half done.
export function show(paintToken?: number): void {
  resetCopyButton();
  pill.style.transition = "none";
  pill.classList.add("visible");
  void pill.offsetWidth; // the opacity applies now, without its transition
  pill.style.transition = "";
  scheduleMetrics();
  confirmPaint("result_overlay_state_painted", paintToken);
}

export function hide(): void {
  pill.classList.remove("visible");
  scheduleMetrics();
}

export function shakeOverlay(): void {
  pill.classList.remove("shake");
  void pill.offsetWidth; // a layout pass, so the animation starts again from its beginning
  pill.classList.add("shake");
  if (shakeTimer !== undefined) clearTimeout(shakeTimer);
  shakeTimer = setTimeout(() => pill.classList.remove("shake"), SHAKE_MS);
}

export function setCopySucceeded(): void {
  copyLabel.textContent = "Copied";
  copyBtn.disabled = true;
  copyBtn.classList.add("succeeded");
}

export function setCopyFailed(): void {
  copyLabel.textContent = "Failed";
  copyBtn.classList.add("failed");
  copyBtn.disabled = false;
  shakeOverlay();
  // The mark goes 1200 ms after the first failure of a run of them.
  if (failedTimer !== undefined) return;
  failedTimer = setTimeout(() => {
    failedTimer = undefined;
    copyLabel.textContent = "Copy";
    copyBtn.classList.remove("failed");
  }, FAILED_MARK_MS);
}

// The copy goes through the shell's clipboard add-on: the web view refuses its own clipboard
// interface to the page.
copyBtn.addEventListener("mousedown", (event) => {
  event.preventDefault();
  event.stopPropagation();
  const api = pageApi();
  if (!resultText || !api) return;
  copyBtn.disabled = true;
  api.invoke("clipboard|write_text", { text: resultText }).then(
    () => {
      copyLabel.textContent = "Copied";
      copyBtn.classList.add("succeeded");
      setTimeout(() => invokeQuietly("dismiss_result_overlay"), COPIED_CLOSE_MS);
    },
    () => setCopyFailed(),
  );
});

closeBtn.appendChild(icon("x", 12, "currentColor", 2.2));
closeBtn.addEventListener("mousedown", (event) => {
  event.preventDefault();
  event.stopPropagation();
  invokeQuietly("dismiss_result_overlay");
});

window.addEventListener("resize", scheduleMetrics);
scheduleMetrics();
Object.assign(window, { setResultText, show, hide, shakeOverlay, setCopySucceeded, setCopyFailed });
reportReady("result_overlay_ready");
