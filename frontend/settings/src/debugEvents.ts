// The page-wide store of debug events, filled from page load on so that the Debug view shows
// everything since then whenever it is opened.
import { listen } from "./bridge";
import { hotkeyText } from "./hotkeys";
import { loadPageKeyboard, pageKeyboard } from "./keyboard";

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

/** What ends a line in a text: a polished or Ask text can hold paragraphs. */
const LINE_BREAK = /\r\n|[\n\r\v\f\u0085\u2028\u2029]/;

/** A text as the lines the Events list draws it in, one list line each. */
export const textLines = (text: string): string[] => text.split(LINE_BREAK);

/** The lines a record takes in the Events list: those of its detail and of each subline. */
export const recordLines = (record: DebugEvent): number =>
  (record.sublines ?? []).reduce((lines, subline) => lines + textLines(subline).length, textLines(record.detail).length);

/**
 * The records, oldest first, in a ring of at most DEBUG_EVENT_LIMIT: adding one costs the same
 * however many are kept, as does telling a change (`version`). Beside each record the store keeps
 * the number of list lines before it since the last clear, so that a view finds the records at a
 * scroll position by a binary search instead of measuring them all.
 */
class DebugEventStore {
  private ring: DebugEvent[] = [];
  private firstLines: number[] = [];
  private start = 0;
  private lines = 0;
  private nextId = 0;
  private changes = 0;
  private listed: { version: number; records: readonly DebugEvent[] } | null = null;
  private subscribers = new Set<() => void>();

  add(event: string, detail: string, level: DebugLevel = "info", sublines?: string[]): void {
    this.nextId += 1;
    const record: DebugEvent = { id: this.nextId, timestamp: clockTime(new Date()), event, detail, level };
    if (sublines) record.sublines = sublines;
    if (this.ring.length < DEBUG_EVENT_LIMIT) {
      this.ring.push(record);
      this.firstLines.push(this.lines);
    } else {
      this.ring[this.start] = record;
      this.firstLines[this.start] = this.lines;
      this.start = (this.start + 1) % DEBUG_EVENT_LIMIT;
    }
    this.lines += recordLines(record);
    this.notify();
  }

  /** The number of records kept. */
  size(): number {
    return this.ring.length;
  }

  /** The record at `index`, 0 being the oldest kept. */
  get(index: number): DebugEvent | undefined {
    if (index < 0 || index >= this.ring.length) return undefined;
    return this.ring[(this.start + index) % this.ring.length];
  }

  /** The list line on which the record at `index` starts, the oldest kept starting on line 0. */
  lineOf(index: number): number {
    if (this.ring.length === 0) return 0;
    const oldest = this.firstLines[this.start];
    if (index >= this.ring.length) return this.lines - oldest;
    return this.firstLines[(this.start + index) % this.ring.length] - oldest;
  }

  /** The lines of all records kept. */
  lineCount(): number {
    return this.lineOf(this.ring.length);
  }

  /** The index of the record that holds list line `line` (the last one past the end). */
  indexAtLine(line: number): number {
    let lo = 0;
    let hi = this.ring.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.lineOf(mid) <= line) lo = mid;
      else hi = mid - 1;
    }
    return Math.max(lo, 0);
  }

  /** A number that changes with every change of the records. */
  version(): number {
    return this.changes;
  }

  /** The current records as a list of their own, made again only after a change. */
  list(): readonly DebugEvent[] {
    if (this.listed?.version !== this.changes) {
      const records = Array.from({ length: this.ring.length }, (_, i) => this.get(i)!);
      this.listed = { version: this.changes, records };
    }
    return this.listed.records;
  }

  clear(): void {
    this.ring = [];
    this.firstLines = [];
    this.start = 0;
    this.lines = 0;
    this.nextId = 0;
    this.notify();
  }

  subscribe(callback: () => void): () => void {
    this.subscribers.add(callback);
    return () => this.subscribers.delete(callback);
  }

  private notify(): void {
    this.changes += 1;
    for (const s of [...this.subscribers]) s();
  }
}

export const debugEventStore = new DebugEventStore();

type Payload = Record<string, unknown>;
const quoted = (v: unknown) => `"${String(v ?? "")}"`;
/** A hotkey as the rest of the page names it: on Linux, fn is the key that plays it. */
const keyName = (key: unknown) => {
  // The page asks for the keyboard's names once; a key pressed before the answer keeps its text.
  void loadPageKeyboard();
  return hotkeyText(String(key ?? ""), pageKeyboard());
};

const CAPTURED: ReadonlyArray<[string, (p: Payload & unknown) => [string, string, DebugLevel, string[]?]]> = [
  ["debug-hotkey-down", (p) => ["Hotkey Down", `Key pressed: ${keyName(p.key)}`, "info"]],
  ["debug-hotkey-up", (p) => ["Hotkey Up", `Key released: ${keyName(p.key)}`, "info"]],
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
