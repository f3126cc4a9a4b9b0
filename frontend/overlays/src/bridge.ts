// The shell's page API as the two overlay pages use it: commands by name with one JSON object of
// arguments. The API is placed by the shell at document start; until it is there, a command is
// either skipped or retried.
export interface PageApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export function pageApi(): PageApi | undefined {
  return (window as { __QUELVO__?: PageApi }).__QUELVO__;
}

export const RETRY_INTERVAL_MS = 16;

// Sends the command until one invocation succeeds, trying again every 16 ms while the bridge is
// missing or the invocation fails; `limit` caps the number of attempts.
export function invokeUntilDelivered(
  command: string,
  args: Record<string, unknown> | undefined,
  limit = Infinity,
): void {
  let attempts = 0;
  const attempt = () => {
    if (attempts >= limit) return;
    attempts += 1;
    const api = pageApi();
    if (!api) {
      setTimeout(attempt, RETRY_INTERVAL_MS);
      return;
    }
    api.invoke(command, args).catch(() => setTimeout(attempt, RETRY_INTERVAL_MS));
  };
  attempt();
}

// Frames that pass before a paint is confirmed: the first draws the state, the later ones let the
// drawn frame (and, after a resize, the frame at the new size) reach the window before the native
// side shows it.
export const PAINT_FRAMES = 4;
// A paint confirmation that never gets through (the native side cannot decode it) is given up
// after this many attempts, 16 ms apart.
export const PAINT_ATTEMPTS = 60;

// Runs `then` once PAINT_FRAMES animation frames have passed.
export function afterPaintFrames(then: () => void): void {
  let frames = 0;
  const frame = () => {
    frames += 1;
    if (frames < PAINT_FRAMES) requestAnimationFrame(frame);
    else then();
  };
  requestAnimationFrame(frame);
}

// Tells the native side by `command` that the state of the show `token` is painted; a show
// without a token (0 or none) asks for no confirmation.
export function confirmPaint(command: string, token: unknown): void {
  if (typeof token !== "number" || token === 0) return;
  afterPaintFrames(() => invokeUntilDelivered(command, { token }, PAINT_ATTEMPTS));
}

// Fire and forget: skipped without a bridge, failures ignored.
export function invokeQuietly(command: string, args?: Record<string, unknown>): void {
  pageApi()
    ?.invoke(command, args)
    .catch(() => {});
}

// Once the document has loaded (at once if it has), sends the ready command until it is
// delivered, never twice.
export function reportReady(command: string): void {
  let readyNotified = false;
  const send = () => {
    if (readyNotified) return;
    const api = pageApi();
    if (!api) {
      setTimeout(send, RETRY_INTERVAL_MS);
      return;
    }
    readyNotified = true;
    api.invoke(command).catch(() => {
      readyNotified = false;
      setTimeout(send, RETRY_INTERVAL_MS);
    });
  };
  if (document.readyState === "complete") send();
  else window.addEventListener("load", send, { once: true });
}

function scaleFactor(): number {
  const ratio = window.devicePixelRatio;
  return Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

// The pill's rectangle and corner radius: the native side shows the window only there.
export function pillMetrics(pill: Element): Record<string, unknown> {
  const r = pill.getBoundingClientRect();
  const radius = parseFloat(getComputedStyle(pill).borderTopLeftRadius);
  return {
    left: r.left,
    top: r.top,
    width: r.width,
    height: r.height,
    radius: Number.isFinite(radius) ? radius : 0,
    scaleFactor: scaleFactor(),
  };
}

// A button's rectangle as the native click capture needs it.
export function buttonMetrics(button: Element, visible: boolean): Record<string, unknown> {
  const r = button.getBoundingClientRect();
  return {
    left: r.left,
    top: r.top,
    width: r.width,
    height: r.height,
    scaleFactor: scaleFactor(),
    visible,
  };
}
