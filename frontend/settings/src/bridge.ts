// The page's one door to the native side: commands, events and the page's own window, over the
// page API that the shell places in every page as `window.__QUELVO__`.
import type {
  AppStatus,
  AudioInputSelectionState,
  HotkeyConfig,
  HotkeyModeName,
  TelemetryContext,
} from "./types";

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => Promise<void>;

/** What the shell's page script offers; only the parts this page uses. */
export interface PageApi {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  event: {
    listen<T>(name: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
  };
  window: {
    show(): Promise<void>;
    startDragging(): Promise<void>;
  };
}

declare global {
  interface Window {
    __QUELVO__?: PageApi;
  }
}

/** The program's commands that this page invokes: their arguments and answers. */
export interface Commands {
  get_onboarding_completed: { args: void; result: boolean };
  set_onboarding_completed: { args: { completed: boolean }; result: null };
  get_debug_tab_enabled: { args: void; result: boolean };
  set_debug_tab_enabled: { args: { enabled: boolean }; result: null };
  get_telemetry_context: { args: void; result: TelemetryContext };
  get_status: { args: void; result: AppStatus };
  get_app_enabled: { args: void; result: boolean };
  set_app_enabled: { args: { enabled: boolean }; result: null };
  set_llm_polish_enabled: { args: { enabled: boolean }; result: null };
  get_hotkey_config: { args: void; result: HotkeyConfig };
  set_hotkey_for_mode: { args: { mode: HotkeyModeName; hotkey: string | null }; result: null };
  set_recording_hotkey: { args: { recording: boolean }; result: null };
  get_translate_target_language: { args: void; result: string };
  set_translate_target_language: { args: { targetLanguage: string }; result: null };
  get_microphone_selection_state: { args: void; result: AudioInputSelectionState };
  set_microphone_device: { args: { deviceId: string }; result: AudioInputSelectionState };
}

export type CommandName = keyof Commands;

function pageApi(): PageApi {
  const api = window.__QUELVO__;
  if (!api) throw new Error("the shell's page API is missing");
  return api;
}

/** Invokes a program command; rejects with the command's error text. */
export function invoke<K extends CommandName>(
  command: K,
  ...args: Commands[K]["args"] extends void ? [] : [Commands[K]["args"]]
): Promise<Commands[K]["result"]> {
  try {
    return pageApi().invoke<Commands[K]["result"]>(command, (args[0] ?? {}) as Record<string, unknown>);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Listens to a named event; resolves to the function that stops listening. */
export function listen<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return pageApi().event.listen<T>(name, (event) => handler(event.payload));
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * Listens for the life of a component: returns the clean-up for an effect. When the component
 * goes before the registration has answered, the listener is removed as soon as it is in place.
 */
export function listenWhileMounted<T>(name: string, handler: (payload: T) => void): () => void {
  let removed = false;
  let unlisten: Unlisten | null = null;
  listen<T>(name, (payload) => {
    if (!removed) handler(payload);
  }).then(
    (fn) => {
      if (removed) void fn().catch(() => {});
      else unlisten = fn;
    },
    (error) => console.error(`Failed to listen to ${name}:`, error),
  );
  return () => {
    removed = true;
    if (unlisten) void unlisten().catch(() => {});
  };
}

/** The page's own window. */
export const currentWindow = {
  show(): Promise<void> {
    try {
      return pageApi().window.show();
    } catch (error) {
      return Promise.reject(error);
    }
  },
  startDragging(): Promise<void> {
    try {
      return pageApi().window.startDragging();
    } catch (error) {
      return Promise.reject(error);
    }
  },
};
