// The page-wide store of debug events, filled from page load on so that the Debug view shows
// everything since then whenever it is opened.
import { listen } from "./bridge";

export type DebugLevel = "info" | "success" | "warn" | "error";

export interface DebugEvent {
  id: number;
  timestamp: string;
  event: string;
  detail: string;
  sublines?: string[];
  level: DebugLevel;
}

function clockTime(d: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
}

/** The store keeps the newest records only: the page lives as long as the program, for weeks. */
export const DEBUG_EVENT_LIMIT = 2000;

class DebugEventStore {
  private records: DebugEvent[] = [];
  private nextId = 0;
  private subscribers = new Set<() => void>();

  add(event: string, detail: string, level: DebugLevel = "info", sublines?: string[]): void {
    this.nextId += 1;
    const record: DebugEvent = { id: this.nextId, timestamp: clockTime(new Date()), event, detail, level };
    if (sublines) record.sublines = sublines;
    const kept = this.records.length >= DEBUG_EVENT_LIMIT ? this.records.slice(-(DEBUG_EVENT_LIMIT - 1)) : this.records;
    this.records = [...kept, record];
    this.notify();
  }

  list(): readonly DebugEvent[] {
    return this.records;
  }

  clear(): void {
    this.records = [];
    this.nextId = 0;
    this.notify();
  }

  subscribe(callback: () => void): () => void {
    this.subscribers.add(callback);
    return () => this.subscribers.delete(callback);
  }

  private notify(): void {
    for (const s of [...this.subscribers]) s();
  }
}

export const debugEventStore = new DebugEventStore();

type Payload = Record<string, unknown>;
const quoted = (v: unknown) => `"${String(v ?? "")}"`;

const CAPTURED: ReadonlyArray<[string, (p: Payload & unknown) => [string, string, DebugLevel, string[]?]]> = [
  ["debug-hotkey-down", (p) => ["Hotkey Down", `Key pressed: ${p.key}`, "info"]],
  ["debug-hotkey-up", (p) => ["Hotkey Up", `Key released: ${p.key}`, "info"]],
  ["debug-recording-start", () => ["Recording", "Recording started", "warn"]],
  ["debug-recording-stop", (p) => ["Recording", `Recording stopped \u2014 ${p.duration_ms}ms, ${p.samples} samples`, "warn"]],
  ["debug-transcription-start", () => ["Dictation", "Dictation started", "info"]],
  ["debug-transcription-success", (p) => ["Dictation", `Completed in ${p.duration_ms}ms`, "success", [quoted(p.text)]]],
  ["debug-transcription-error", (p) => ["Dictation", `Error: ${String(p)}`, "error"]],
  ["debug-model-loaded", (p) => ["Model", `Model loaded: ${p.model_id}`, "success"]],
  ["transcription-error", (p) => ["Error", `Dictation failed: ${String(p)}`, "error"]],
  [
    "debug-llm-polish",
    (p) => ["LLM Polish", `Completed in ${p.duration_ms}ms`, "success", [`Original: ${quoted(p.original)}`, `Polished: ${quoted(p.polished)}`]],
  ],
  ["debug-llm-polish-error", (p) => ["LLM Polish", `Error: ${String(p)}`, "error"]],
];

let captureStarted = false;

/** Starts recording debug events; later calls do nothing. The listeners stay for the page's life. */
export function startDebugEventCapture(): void {
  if (captureStarted) return;
  captureStarted = true;
  debugEventStore.add("Debug", "Debug log started", "info");
  for (const [name, describe] of CAPTURED) {
    listen<Payload>(name, (payload) => {
      const [event, detail, level, sublines] = describe((payload ?? {}) as Payload);
      debugEventStore.add(event, detail, level, sublines);
    }).catch((error) => console.error(`Failed to listen to ${name}:`, error));
  }
}
