// Records that the native side sends; keys as it writes them.

export type HotkeyModeName = "transcribe" | "translate" | "ask";

export interface AppStatus {
  is_recording?: boolean;
  active_model?: string | null;
  active_llm_model: string | null;
  has_stt_model_loaded: boolean;
  llm_server_ready: boolean;
  llm_server_failed: boolean;
  llm_error_message?: string | null;
  llm_polish_enabled: boolean;
}

/** The LLM server as get_llm_server_status reports it. */
export interface LlmServerStatus {
  error: string | null;
  failed: boolean;
  model_id: string | null;
  port: number;
  running: boolean;
}

export interface HotkeyConfig {
  transcribe_hotkey: string | null;
  translate_hotkey: string | null;
  ask_hotkey: string | null;
}

export interface AudioInputDevice {
  id: string;
  name: string;
  detail: string | null;
  is_selected: boolean;
  is_available: boolean;
}

export interface AudioInputSelectionState {
  devices: AudioInputDevice[];
  selected_device_id: string;
  selected_device_label: string;
  default_device_name?: string | null;
}

export type TelemetryContext = Record<string, unknown>;

/** The answer of `get_keyboard_names`: the platform and the key that plays fn. */
export interface KeyboardNames {
  platform: string;
  fn_key_label: string;
  fn_key_name: string | null;
}

/** The payload of "hotkey-record-fn-down" and "hotkey-record-fn-up". */
export interface FnModifiersPayload {
  shift: boolean;
  control: boolean;
  alt: boolean;
  command: boolean;
  left_shift: boolean;
  right_shift: boolean;
  left_control: boolean;
  right_control: boolean;
  left_alt: boolean;
  right_alt: boolean;
  left_command: boolean;
  right_command: boolean;
}

export type ModelStatus = "NotDownloaded" | "Downloading" | "Ready" | "Active" | "Retained" | "ActiveRetained";

/** A catalogue entry as `get_models` answers it; the page reads only these fields. */
export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  category: "Stt" | "Llm";
  size_mb: number;
  speed_stars: number;
  accuracy_stars: number;
  status: ModelStatus;
  /** Bytes of a download kept for a resume; present only when there are some. */
  partial_bytes?: number;
}

/** The payload of "download-progress". */
export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percent: number;
}

export interface PromptSettings {
  transcribe_prompt: string;
  translate_prompt: string;
  ask_prompt: string;
  default_transcribe_prompt: string;
  default_translate_prompt: string;
  default_ask_prompt: string;
}

export interface UpdatePreflight {
  bundlePath: string;
  canUpdateInPlace: boolean;
  issues: string[];
}
