// The Instructions view: the app-adjustments switch and the editable system prompt of each mode.
import { useEffect, useRef, useState } from "react";
import { ArrowRight, CircleCheck, Languages, MessageSquare, Mic, RotateCcw, Save } from "lucide-react";
import { invoke } from "../bridge";
import type { HotkeyModeName, PromptSettings } from "../types";
import { describedWithError, SettingsCard, SettingsRow, ToggleSwitch } from "../components/Settings";
import { changeFailureText, errorText, isUnsavedChange } from "../errors";
import { TabBar } from "../components/TabBar";

export const SAVED_MARK_MS = 2000;

export const PROMPT_MODE_TEXTS = [
  {
    mode: "transcribe",
    label: "Dictation",
    icon: <Mic size={14} aria-hidden />,
    title: "Dictation prompt",
    description: "Used to lightly polish what you said without changing the meaning.",
  },
  {
    mode: "translate",
    label: "Translate",
    icon: <Languages size={14} aria-hidden />,
    title: "Translate prompt",
    description: "Used after speech recognition to translate your words into the target language.",
  },
  {
    mode: "ask",
    label: "Ask",
    icon: <MessageSquare size={14} aria-hidden />,
    title: "Ask prompt",
    description: "Used to turn spoken requests into a finished draft, like emails, rewrites, or structured notes.",
  },
] as const;

type Texts = Record<HotkeyModeName, string>;
const EMPTY: Texts = { transcribe: "", translate: "", ask: "" };

/** Changed: differs from the saved text, also once both are trimmed. */
export function promptChanged(edit: string, saved: string): boolean {
  return edit !== saved && edit.trim() !== saved.trim();
}

function PromptEditor({
  title,
  description,
  value,
  defaultValue,
  saving,
  saved,
  error,
  onChange,
  onReset,
  onSave,
}: {
  title: string;
  description: string;
  value: string;
  defaultValue: string;
  saving: boolean;
  saved: boolean;
  error?: string | null;
  onChange: (text: string) => void;
  onReset: () => void;
  onSave: () => void;
}) {
  const changed = promptChanged(value, defaultValue);
  return (
    <div className="prompt-editor">
      <div className="prompt-title">{title}</div>
      <div className="prompt-description">{description}</div>
      <SettingsCard>
        <textarea
          className="prompt-field"
          rows={18}
          aria-label={title}
          placeholder="Enter your custom prompt..."
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
        <div className="prompt-bar">
          <button type="button" className="prompt-reset" title="Reset to default prompt" onClick={onReset}>
            <RotateCcw size={13} aria-hidden />
            Reset to default
          </button>
          <div className="prompt-bar-right">
            {error && (
              <span className="prompt-error" role="alert">
                {error}
              </span>
            )}
            {saved && (
              <span className="prompt-saved">
                <CircleCheck size={13} aria-hidden />
                Saved
              </span>
            )}
            <button
              type="button"
              className={`prompt-save${changed ? " changed" : ""}${saving ? " saving" : ""}`}
              disabled={!changed || saving}
              onClick={onSave}
            >
              <Save size={13} aria-hidden />
              Save
            </button>
          </div>
        </div>
      </SettingsCard>
    </div>
  );
}

const DEFAULT_KEYS: Record<HotkeyModeName, keyof PromptSettings> = {
  transcribe: "default_transcribe_prompt",
  translate: "default_translate_prompt",
  ask: "default_ask_prompt",
};

export function InstructionsTab({ onNavigate }: { onNavigate: (view: string) => void }) {
  const [settings, setSettings] = useState<PromptSettings | null>(null);
  const [mode, setMode] = useState<HotkeyModeName>("transcribe");
  const [edits, setEdits] = useState<Texts>(EMPTY);
  const [saved, setSaved] = useState<Texts>(EMPTY);
  const [saving, setSaving] = useState<HotkeyModeName | null>(null);
  const [justSaved, setJustSaved] = useState<HotkeyModeName | null>(null);
  const [contextAware, setContextAwareState] = useState(true);
  const contextRef = useRef(true);
  const [polishOn, setPolishOn] = useState(true);
  const [contextError, setContextError] = useState<string | null>(null);
  const [promptErrors, setPromptErrors] = useState<Partial<Record<HotkeyModeName, string | null>>>({});
  const live = useRef(true);
  const savedTimer = useRef<number | undefined>(undefined);

  const setContextAware = (value: boolean) => {
    contextRef.current = value;
    setContextAwareState(value);
  };

  useEffect(() => {
    live.current = true;
    invoke("get_prompt_settings").then(
      (answer) => {
        if (!live.current || !answer) return;
        const texts = { transcribe: answer.transcribe_prompt, translate: answer.translate_prompt, ask: answer.ask_prompt };
        setSettings(answer);
        setEdits(texts);
        setSaved(texts);
      },
      (error) => console.error("Failed to load prompt settings:", error),
    );
    invoke("get_context_aware_enabled").then(
      (on) => live.current && setContextAware(Boolean(on)),
      (error) => console.error("Failed to load context-aware setting:", error),
    );
    invoke("get_llm_polish_enabled").then(
      (on) => live.current && setPolishOn(Boolean(on)),
      (error) => console.error("Failed to load LLM polish setting:", error),
    );
    return () => {
      live.current = false;
      window.clearTimeout(savedTimer.current);
    };
  }, []);

  const toggleContext = () => {
    const old = contextRef.current;
    setContextAware(!old);
    setContextError(null);
    invoke("set_context_aware_enabled", { enabled: !old }).catch((error) => {
      console.error("Failed to toggle context-aware:", error);
      if (!live.current) return;
      setContextError(changeFailureText(error, "Couldn't switch app adjustments"));
      // A change that was taken but not saved holds: the switch shows what the program does.
      if (!isUnsavedChange(errorText(error))) setContextAware(old);
    });
  };

  const save = (which: HotkeyModeName) => {
    const text = edits[which];
    setSaving(which);
    setPromptErrors((e) => ({ ...e, [which]: null }));
    invoke("set_prompt_for_mode", { mode: which, prompt: text })
      .then(
        () => {
          if (!live.current) return;
          setSaved((s) => ({ ...s, [which]: text }));
          setJustSaved(which);
          window.clearTimeout(savedTimer.current);
          savedTimer.current = window.setTimeout(() => setJustSaved(null), SAVED_MARK_MS);
        },
        (error) => {
          console.error(`Failed to save ${which} prompt:`, error);
          if (!live.current) return;
          setPromptErrors((e) => ({ ...e, [which]: changeFailureText(error, "Couldn't save this prompt") }));
          // A prompt that was taken but not written to the settings file is in use until Quelvo quits.
          if (isUnsavedChange(errorText(error))) setSaved((s) => ({ ...s, [which]: text }));
        },
      )
      .finally(() => live.current && setSaving(null));
  };

  if (!settings) return <div className="instructions-tab" />;
  const texts = PROMPT_MODE_TEXTS.find((t) => t.mode === mode)!;
  return (
    <div className="instructions-tab">
      <SettingsCard>
        <SettingsRow
          title="App adjustments"
          description={describedWithError("Adapt tone based on the app you're using.", contextError)}
        >
          <ToggleSwitch checked={contextAware} onChange={toggleContext} ariaLabel="App adjustments" />
        </SettingsRow>
      </SettingsCard>
      <h2 className="prompts-heading">Prompts</h2>
      <TabBar
        items={PROMPT_MODE_TEXTS.map((t) => ({ id: t.mode, label: t.label, icon: t.icon }))}
        value={mode}
        onChange={(id) => setMode(id as HotkeyModeName)}
      />
      {mode === "transcribe" && !polishOn && (
        <div className="polish-notice">
          <div>
            <div className="polish-notice-title">Polish dictation is off</div>
            <div className="polish-notice-text">Turn it on to use the Dictation prompt.</div>
          </div>
          <button type="button" className="polish-notice-button" onClick={() => onNavigate("general")}>
            Go to settings
            <ArrowRight size={13} aria-hidden />
          </button>
        </div>
      )}
      <PromptEditor
        key={mode}
        title={texts.title}
        description={texts.description}
        value={edits[mode]}
        defaultValue={saved[mode]}
        saving={saving === mode}
        saved={justSaved === mode}
        error={promptErrors[mode]}
        onChange={(text) => setEdits((e) => ({ ...e, [mode]: text }))}
        onReset={() => setEdits((e) => ({ ...e, [mode]: String(settings[DEFAULT_KEYS[mode]] ?? "") }))}
        onSave={() => save(mode)}
      />
    </div>
  );
}
