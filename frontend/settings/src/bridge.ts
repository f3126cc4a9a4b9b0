// The page's one door to the native side: commands, events and the page's own window, over the
// page API that the shell places in every page as `window.__QUELVO__`.
import type {
  AppStatus,
  AudioInputSelectionState,
  HotkeyConfig,
  HotkeyModeName,
  KeyboardNames,
  LlmServerStatus,
  ModelInfo,
  PromptSettings,
  TelemetryContext,
  UpdatePreflight,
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
  take_settings_file_notice: { args: void; result: { message: string; kept_path: string | null } | null };
  get_telemetry_context: { args: void; result: TelemetryContext };
  get_keyboard_names: { args: void; result: KeyboardNames };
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
  get_models: { args: void; result: ModelInfo[] };
  refresh_models: { args: void; result: null };
  download_model: { args: { modelId: string }; result: null };
  cancel_download: { args: { modelId: string }; result: null };
  activate_model: { args: { modelId: string }; result: null };
  delete_model: { args: { modelId: string }; result: null };
  ensure_fn_key_listener: { args: void; result: boolean };
  set_context_aware_enabled: { args: { enabled: boolean }; result: null };
  get_context_aware_enabled: { args: void; result: boolean };
  get_llm_polish_enabled: { args: void; result: boolean };
  get_llm_server_status: { args: void; result: LlmServerStatus };
  get_prompt_settings: { args: void; result: PromptSettings };
  set_prompt_for_mode: { args: { mode: HotkeyModeName; prompt: string }; result: null };
  get_update_preflight: { args: void; result: UpdatePreflight };
  get_log_entries: { args: { lines: number }; result: string };
  get_log_file_path: { args: void; result: string };
  get_all_log_content: { args: void; result: string };
  save_file_to_downloads: { args: { filename: string; content: string }; result: string };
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

/** What the shell hands the page before its first render (its page state script): settings the first render needs. */
export interface DocumentState {
  onboarding_completed?: boolean;
}

declare global {
  interface Window {
    __QUELVO_PAGE_STATE__?: unknown;
  }
}

/** The state that the shell's page state script set; empty without one (a development server). */
export function documentState(): DocumentState {
  const value = window.__QUELVO_PAGE_STATE__;
  return value && typeof value === "object" && !Array.isArray(value) ? (value as DocumentState) : {};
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
  /** Dims the window's own buttons, which the shell draws over the page, while a scrim covers it. */
  setButtonsDimmed(dimmed: boolean): Promise<void> {
    return operation<void>("window|set_buttons_dimmed", { dimmed });
  },
  /** Calls `handler` each time the window gains the focus; returns the clean-up. */
  onFocus(handler: () => void): () => void {
    window.addEventListener("focus", handler);
    return () => window.removeEventListener("focus", handler);
  },
};

/** Runs a page operation of the shell or an add-on ("group|operation"). */
function operation<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return pageApi().invoke<T>(name, args ?? {});
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The permissions add-on: checks answer whether the permission is granted. */
export const permissions = {
  checkMicrophone: () => operation<boolean>("permissions|check_microphone"),
  requestMicrophone: () => operation<unknown>("permissions|request_microphone"),
  checkAccessibility: () => operation<boolean>("permissions|check_accessibility"),
  requestAccessibility: () => operation<unknown>("permissions|request_accessibility"),
};

/** An update that the updater's check offers; handed back unchanged to download and install. */
export interface UpdateHandle {
  version: string;
  [key: string]: unknown;
}

/** A message of a running download: "Started", then "Progress" per chunk, then "Finished". */
export interface DownloadEvent {
  event: "Started" | "Progress" | "Finished";
  data?: { contentLength?: number; chunkLength?: number };
}

/** The event that carries the download's messages while `downloadAndInstall` runs. */
export const UPDATER_PROGRESS_EVENT = "updater-download-progress";

/** The in-app updater add-on. */
export const updater = {
  /** Answers null when no newer version is offered. */
  check: () => operation<UpdateHandle | null>("updater|check"),
  /** Downloads, verifies and installs the update; messages arrive on `onEvent` meanwhile. */
  async downloadAndInstall(update: UpdateHandle, onEvent: (message: DownloadEvent) => void): Promise<void> {
    const stop = await listen<DownloadEvent>(UPDATER_PROGRESS_EVENT, onEvent);
    try {
      await operation<null>("updater|download_and_install", { update });
    } finally {
      void stop().catch(() => {});
    }
  },
};

/**
 * The clipboard add-on: the page's copies go through the shell, which writes the system
 * clipboard itself (the webview's own clipboard interface is refused to the page).
 */
export const clipboard = {
  writeText: (text: string) => operation<null>('clipboard|write_text', {text}),
};

export const app = {
  getVersion: () => operation<string>("app|version"),
  restart: () => operation<null>("process|restart"),
  openUrl: (url: string) => operation<null>("opener|open_url", { url }),
};
