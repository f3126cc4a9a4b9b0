// The General view: dictation on or off, the microphone, the three shortcuts, polishing and the
// Translate target; polls the native status every two seconds while mounted and on the screen.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { CircleAlert } from "lucide-react";
import { invoke, listenWhileMounted } from "../bridge";
import { DEFAULT_HOTKEYS } from "../hotkeys";
import type { AppStatus, HotkeyConfig, HotkeyModeName } from "../types";
import { describedWithError, SettingsRow, SettingsSection, ToggleSwitch } from "../components/Settings";
import { changeFailureText, errorText, isUnsavedChange } from "../errors";
import { OptionDropdown, type DropdownOption } from "../components/OptionDropdown";
import { LlmStatusBadge } from "../components/LlmStatusBadge";
import { MicrophoneSelector } from "../components/MicrophoneSelector";
import { ShortcutRecorder } from "../components/ShortcutRecorder";
import { pollWhileShown } from "../visibility";

export const STATUS_POLL_MS = 2000;

export const TARGET_LANGUAGE_OPTIONS: readonly DropdownOption[] = [
  { value: "English", label: "English (US)", englishLabel: "English (US)" },
  { value: "Chinese (Simplified)", label: "简体中文", englishLabel: "Simplified Chinese" },
  { value: "Chinese (Traditional)", label: "繁體中文", englishLabel: "Traditional Chinese" },
  { value: "Japanese", label: "日本語", englishLabel: "Japanese" },
  { value: "Korean", label: "한국어", englishLabel: "Korean" },
  { value: "Spanish", label: "Español", englishLabel: "Spanish" },
  { value: "French", label: "Français", englishLabel: "French" },
  { value: "German", label: "Deutsch", englishLabel: "German" },
  { value: "Portuguese (Brazil)", label: "Português (Brasil)", englishLabel: "Portuguese (Brazil)" },
];

type HotkeyKey = keyof HotkeyConfig;

const SHORTCUT_ROWS: ReadonlyArray<{ title: string; description: string; key: HotkeyKey; mode: HotkeyModeName }> = [
  { title: "Dictation", description: "Speak to type", key: "transcribe_hotkey", mode: "transcribe" },
  { title: "Translate", description: "Translate speech into your target language", key: "translate_hotkey", mode: "translate" },
  { title: "Ask", description: "Turn spoken requests into a draft", key: "ask_hotkey", mode: "ask" },
];

/**
 * A performance mark made when the view's first render of this page load reaches the document;
 * its start time is the time since the page's navigation started (read by the benchmarks).
 */
export const FIRST_RENDER_MARK = "quelvo:general-view-first-render";

/** Calls `fn` once the next animation frame has been drawn. */
function afterNextPaint(fn: () => void): void {
  window.requestAnimationFrame(() => window.setTimeout(fn, 0));
}

export function GeneralTab({ onNavigate }: { onNavigate: (view: string) => void }) {
  const [status, setStatusState] = useState<AppStatus | null>(null);
  const statusRef = useRef<AppStatus | null>(null);
  const [pending, setPendingState] = useState<boolean | null>(null);
  const pendingRef = useRef<boolean | null>(null);
  const polishRequests = useRef(0);
  const [appEnabled, setAppEnabled] = useState(true);
  const appEnabledRef = useRef(true);
  const [hotkeys, setHotkeys] = useState<HotkeyConfig>({ ...DEFAULT_HOTKEYS });
  const [hotkeysLoaded, setHotkeysLoaded] = useState(false);
  const [hotkeyErrors, setHotkeyErrors] = useState<Partial<Record<HotkeyModeName, string>>>({});
  const hotkeySaves = useRef<Record<HotkeyModeName, number>>({ transcribe: 0, translate: 0, ask: 0 });
  const [polishError, setPolishError] = useState<string | null>(null);
  const [languageError, setLanguageError] = useState<string | null>(null);
  const [language, setLanguage] = useState("");
  const lastLanguage = useRef("");
  const live = useRef(true);

  const setStatus = (next: AppStatus | null) => {
    statusRef.current = next;
    setStatusState(next);
  };
  const setPending = (next: boolean | null) => {
    pendingRef.current = next;
    setPendingState(next);
  };
  const setEnabled = (next: boolean) => {
    appEnabledRef.current = next;
    setAppEnabled(next);
  };

  const pollStatus = () => {
    invoke("get_status").then(
      (answer) => {
        if (live.current) setStatus(answer);
      },
      (error) => console.error("Failed to get status:", error),
    );
  };

  useLayoutEffect(() => {
    if (performance.getEntriesByName(FIRST_RENDER_MARK).length === 0) performance.mark(FIRST_RENDER_MARK);
  }, []);

  useEffect(() => {
    live.current = true;
    pollStatus();
    invoke("get_hotkey_config").then(
      (config) => {
        if (!live.current) return;
        setHotkeys({
          transcribe_hotkey: config.transcribe_hotkey ?? null,
          translate_hotkey: config.translate_hotkey ?? null,
          ask_hotkey: config.ask_hotkey ?? null,
        });
        setHotkeysLoaded(true);
      },
      (error) => {
        console.error("Failed to load hotkey:", error);
        if (live.current) setHotkeysLoaded(true);
      },
    );
    invoke("get_translate_target_language").then(
      (answer) => {
        if (!live.current) return;
        const shown = TARGET_LANGUAGE_OPTIONS.some((o) => o.value === answer) ? answer : "English";
        setLanguage(shown);
        lastLanguage.current = shown;
      },
      (error) => console.error("Failed to load translate target language:", error),
    );
    invoke("get_app_enabled").then(
      (enabled) => {
        if (live.current) setEnabled(enabled);
      },
      (error) => console.error("Failed to load app enabled state:", error),
    );
    const stopPolling = pollWhileShown(pollStatus, STATUS_POLL_MS);
    const stopRepaired = listenWhileMounted("llm-model-repaired", () => pollStatus());
    const stopEnabled = listenWhileMounted<boolean>("app-enabled-changed", (enabled) => setEnabled(Boolean(enabled)));
    return () => {
      live.current = false;
      stopPolling();
      stopRepaired();
      stopEnabled();
    };
    // Mount and unmount only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const togglePolish = () => {
    const held = statusRef.current;
    if (!held) return;
    const current = pendingRef.current ?? held.llm_polish_enabled;
    const requested = !current;
    polishRequests.current += 1;
    const request = polishRequests.current;
    setPending(requested);
    setPolishError(null);
    setStatus({ ...held, llm_polish_enabled: requested });
    afterNextPaint(() => {
      invoke("set_llm_polish_enabled", { enabled: requested }).then(
        () => {
          if (!live.current || polishRequests.current !== request) return;
          setPending(null);
          pollStatus();
        },
        (error) => {
          console.error("Failed to toggle LLM polish:", error);
          if (!live.current || polishRequests.current !== request) return;
          setPending(null);
          setPolishError(changeFailureText(error, "Couldn't switch polishing"));
          // A change that was taken but not saved holds: the switch shows what the program does.
          if (isUnsavedChange(errorText(error))) {
            pollStatus();
            return;
          }
          const now = statusRef.current;
          if (now) setStatus({ ...now, llm_polish_enabled: current });
        },
      );
    });
  };

  const toggleEnabled = () => {
    const next = !appEnabledRef.current;
    setEnabled(next);
    invoke("set_app_enabled", { enabled: next }).catch((error) => {
      console.error("Failed to toggle app enabled:", error);
      if (live.current) setEnabled(!next);
    });
  };

  const saveHotkey = (key: HotkeyKey, mode: HotkeyModeName, value: string | null) => {
    setHotkeys((h) => ({ ...h, [key]: value ?? DEFAULT_HOTKEYS[key] }));
    setHotkeyErrors((errors) => ({ ...errors, [mode]: undefined }));
    hotkeySaves.current[mode] += 1;
    const save = hotkeySaves.current[mode];
    invoke("set_hotkey_for_mode", { mode, hotkey: value }).catch((error) => {
      console.error("Failed to save hotkey:", error);
      // The shortcut is stored but does nothing until it can be registered: say so in the row.
      if (live.current && hotkeySaves.current[mode] === save) {
        setHotkeyErrors((errors) => ({ ...errors, [mode]: changeFailureText(error, "Couldn't register this shortcut") }));
      }
    });
  };

  const saveLanguage = (value: string) => {
    const before = language;
    setLanguage(value);
    setLanguageError(null);
    lastLanguage.current = value;
    invoke("set_translate_target_language", { targetLanguage: value }).catch((error) => {
      console.error("Failed to save translate target language:", error);
      if (!live.current) return;
      setLanguageError(changeFailureText(error, "Couldn't change the target language"));
      // A change that was taken but not saved holds: the list shows what the program uses.
      if (!isUnsavedChange(errorText(error))) setLanguage(before);
    });
  };

  const effectivePolish = pending ?? status?.llm_polish_enabled ?? false;
  const serverFailed = effectivePolish && Boolean(status?.llm_server_failed);
  const serverReady = status?.llm_server_ready ?? false;
  const loading = effectivePolish && !serverReady && !serverFailed && Boolean(status?.active_llm_model);

  return (
    <div className="general-tab">
      {(!status || !status.has_stt_model_loaded) && (
        <div className="warning-box" role="alert">
          <div className="warning-title">
            <CircleAlert size={15} aria-hidden />
            <span>No speech model selected</span>
          </div>
          <div className="warning-detail">Go to the Models tab to download and activate a speech recognition model.</div>
        </div>
      )}
      <SettingsSection title="Input" overflowVisible>
        <SettingsRow title="Enable Quelvo">
          <ToggleSwitch checked={appEnabled} onChange={toggleEnabled} ariaLabel="Enable Quelvo" />
        </SettingsRow>
        <SettingsRow title="Microphone">
          <MicrophoneSelector />
        </SettingsRow>
      </SettingsSection>
      <SettingsSection title="Shortcuts" overflowVisible>
        {SHORTCUT_ROWS.map((row) => (
          <SettingsRow
            key={row.key}
            title={row.title}
            description={describedWithError(row.description, hotkeyErrors[row.mode])}
          >
            {hotkeysLoaded && (
              <ShortcutRecorder
                label={row.title}
                value={hotkeys[row.key]}
                onChange={(v) => saveHotkey(row.key, row.mode, v)}
                onRefuse={(message) => setHotkeyErrors((errors) => ({ ...errors, [row.mode]: message }))}
              />
            )}
          </SettingsRow>
        ))}
      </SettingsSection>
      <SettingsSection title="Output" overflowVisible>
        <SettingsRow
          title="Dictation polish"
          description={describedWithError(
            <>
              Refine dictated text with AI. Customize prompts in{" "}
              <button type="button" className="link-button" onClick={() => onNavigate("instructions")}>
                Instructions
              </button>
            </>,
            polishError,
          )}
        >
          <LlmStatusBadge
            show={effectivePolish && !serverReady}
            failed={serverFailed}
            loading={loading}
            activeModel={status?.active_llm_model ?? null}
            error={status?.llm_error_message ?? null}
          />
          <ToggleSwitch checked={effectivePolish} onChange={togglePolish} ariaLabel="Dictation polish" />
        </SettingsRow>
        <SettingsRow
          title="Translate target"
          description={describedWithError("Language used by the Translate shortcut", languageError)}
        >
          <OptionDropdown
            value={language}
            options={TARGET_LANGUAGE_OPTIONS}
            onChange={saveLanguage}
            label="Translate target"
          />
        </SettingsRow>
      </SettingsSection>
    </div>
  );
}
