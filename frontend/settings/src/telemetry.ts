// Telemetry forwarding: the context that every analytics event carries, and the listeners that
// turn native telemetry events into analytics events. Until the analytics client is attached
// (`setAnalyticsCapture`), captured events go nowhere.
import { invoke, listen } from "./bridge";

/** Merged into every analytics event: the build's two values, then the last telemetry context. */
export const commonAnalyticsProperties: Record<string, unknown> = { app_env: "production", build_mode: "production" };

/** Sends one event; the common properties are added by the capture itself. */
type Capture = (event: string, own: Record<string, unknown>) => void;
let capture: Capture = () => {};

export function setAnalyticsCapture(fn: Capture): void {
  capture = fn;
}

/** The fields of a completed dictation that leave the program: timings, mode and outcome only. */
export const DICTATION_PROPERTIES = [
  "mode",
  "audio_duration_ms",
  "transcription_duration_ms",
  "stt_duration_ms",
  "llm_duration_ms",
  "total_processing_duration_ms",
  "used_llm",
  "llm_outcome",
] as const;

function dictationProperties(payload: Record<string, unknown>): Record<string, unknown> {
  const own: Record<string, unknown> = {};
  for (const key of DICTATION_PROPERTIES) if (key in payload) own[key] = payload[key];
  return own;
}

async function mergeTelemetryContext(): Promise<void> {
  const context = await invoke("get_telemetry_context");
  if (context && typeof context === "object") Object.assign(commonAnalyticsProperties, context);
}

export function refreshTelemetryContext(): void {
  mergeTelemetryContext().catch(() => {});
}

let contextSettled: Promise<void> = Promise.resolve();

/** Resolves once the start-up's telemetry context has answered or failed. */
export function telemetryContextSettled(): Promise<void> {
  return contextSettled;
}

/**
 * Fetches the telemetry context (a failure is ignored) and registers the forwarding listeners.
 * The page does not wait for it: the analytics client sends nothing before the context has
 * answered (`telemetryContextSettled`), so every event still carries it.
 */
export function startTelemetryForwarding(): void {
  contextSettled = mergeTelemetryContext().catch(() => {
    // The page works without the context; events then carry what is known.
  });
  listen<Record<string, unknown>>("telemetry-transcription-completed", (payload) => {
    capture("transcription_completed", dictationProperties(payload ?? {}));
  }).catch((error) => console.error("Failed to listen to telemetry events:", error));
  listen("model-activated", () => refreshTelemetryContext()).catch((error) =>
    console.error("Failed to listen to model activation:", error),
  );
}
