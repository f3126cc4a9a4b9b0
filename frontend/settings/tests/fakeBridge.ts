// A stand-in for the shell's page API: records every invocation, answers from per-command
// handlers (or holds answers back until the test settles them) and emits events to listeners.
import { vi } from "vitest";
import { act } from "@testing-library/react";
import type { PageApi, ShellEvent } from "../src/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface HeldCall extends Call {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export class FakeBridge {
  readonly calls: Call[] = [];
  /** Event names in the order their listeners were registered. */
  readonly listened: string[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly failures = new Map<string, string>();
  private readonly holding = new Set<string>();
  readonly held: HeldCall[] = [];
  private readonly handlers = new Map<string, Set<(e: ShellEvent<unknown>) => void>>();

  /** Answers `command` with a value, or with what a function of the arguments returns. */
  answer(command: string, value: Answer): this {
    this.answers.set(command, value);
    this.failures.delete(command);
    return this;
  }

  /** Rejects every call of `command` with the error text. */
  fail(command: string, error: string): this {
    this.failures.set(command, error);
    return this;
  }

  /** Holds calls of `command` until the test resolves or rejects them (see `held`). */
  hold(command: string): this {
    this.holding.add(command);
    return this;
  }

  heldCalls(command: string): HeldCall[] {
    return this.held.filter((c) => c.command === command);
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  listenerCount(name: string): number {
    return this.handlers.get(name)?.size ?? 0;
  }

  emit(name: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(name) ?? [])]) h({ event: name, payload });
  }

  invoke = <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ command, args });
    if (this.holding.has(command)) {
      return new Promise<T>((resolve, reject) => {
        this.held.push({ command, args, resolve: resolve as (v: unknown) => void, reject });
      });
    }
    const failure = this.failures.get(command);
    if (failure !== undefined) return Promise.reject(failure);
    const answer = this.answers.get(command);
    const value = typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    return Promise.resolve((value ?? null) as T);
  };

  readonly api: PageApi = {
    invoke: this.invoke,
    event: {
      listen: <T>(name: string, handler: (e: ShellEvent<T>) => void) => {
        this.listened.push(name);
        let set = this.handlers.get(name);
        if (!set) this.handlers.set(name, (set = new Set()));
        const h = handler as (e: ShellEvent<unknown>) => void;
        set.add(h);
        return Promise.resolve(async () => {
          set.delete(h);
        });
      },
    },
    window: {
      show: () => this.invoke<void>("window|show"),
      startDragging: () => this.invoke<void>("window|start_dragging"),
    },
  };

  install(): this {
    Object.defineProperty(window, "__QUELVO__", { value: this.api, configurable: true, writable: true });
    return this;
  }
}

export const STATUS = {
  is_recording: false,
  active_model: "sense-voice",
  active_llm_model: null as string | null,
  has_stt_model_loaded: true,
  llm_server_ready: false,
  llm_server_failed: false,
  llm_error_message: null as string | null,
  llm_polish_enabled: false,
};

export const MIC_STATE = {
  devices: [
    { id: "microphone::default", name: "System default", detail: "Built-in", is_selected: true, is_available: true },
    { id: "microphone::device::Built-in", name: "Built-in", detail: null, is_selected: false, is_available: true },
    { id: "microphone::device::USB Mic", name: "USB Mic", detail: "Unavailable", is_selected: false, is_available: false },
    { id: "microphone::device::Headset", name: "Headset", detail: null, is_selected: false, is_available: true },
  ],
  selected_device_id: "microphone::default",
  selected_device_label: "System default (Built-in)",
  default_device_name: "Built-in",
};

/** A bridge answering what the General view loads at mount. */
export function generalBridge(): FakeBridge {
  return new FakeBridge()
    .answer("get_status", { ...STATUS })
    .answer("get_app_enabled", true)
    .answer("get_hotkey_config", { transcribe_hotkey: null, translate_hotkey: "fn+Shift", ask_hotkey: "fn+Ctrl" })
    .answer("get_translate_target_language", "English")
    .answer("get_microphone_selection_state", MIC_STATE)
    .install();
}

export const MODELS = [
  { id: "sense-voice", name: "SenseVoice Small", description: "Fast multilingual recognition.", category: "Stt", size_mb: 999, speed_stars: 5, accuracy_stars: 4, status: "NotDownloaded" },
  { id: "whisper-large", name: "Whisper Large", description: "Accurate.", category: "Stt", size_mb: 1500, speed_stars: 2, accuracy_stars: 5, status: "Ready" },
  { id: "qwen-1.5b", name: "Qwen 1.5B", description: "Small polish model.", category: "Llm", size_mb: 1000, speed_stars: 4, accuracy_stars: 3, status: "NotDownloaded" },
];

/** A copy of the catalogue with the given statuses by id. */
export function catalogue(statuses: Record<string, string> = {}) {
  return MODELS.map((m) => ({ ...m, status: statuses[m.id] ?? m.status }));
}

/** Answers for a first run whose permissions are granted and whose first models are active. */
export function grantedFirstRun(bridge: FakeBridge): FakeBridge {
  return bridge
    .answer("permissions|check_microphone", true)
    .answer("permissions|check_accessibility", true)
    .answer("ensure_fn_key_listener", true)
    .answer("get_models", catalogue({ "sense-voice": "Active", "qwen-1.5b": "Active" }));
}

/** The focus goes to another window: the document has it no more, and the window hears its blur. */
export async function leaveWindow() {
  const hasFocus = vi.spyOn(document, "hasFocus").mockReturnValue(false);
  await act(async () => {
    window.dispatchEvent(new FocusEvent("blur"));
    await new Promise((r) => setTimeout(r, 0));
  });
  hasFocus.mockRestore();
}
