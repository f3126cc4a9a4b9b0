// Shows a mode's hotkey as keycaps and records a new one from the keys the user holds. Fn and
// the modifiers held with it come from the native side while recording, since the page never
// sees the Fn key.
import { useEffect, useReducer, useRef } from "react";
import { Keyboard, RotateCcw } from "lucide-react";
import { invoke, listen } from "../bridge";
import {
  hotkeySpecFromKeys,
  isAltGraph,
  isModifier,
  keyLabel,
  keyNameFromEvent,
  keysFromHotkeySpec,
  sortKeys,
} from "../hotkeys";
import { pageKeyboard, usePageKeyboard } from "../keyboard";
import type { FnModifiersPayload } from "../types";

export function KeyCap({ keyName }: { keyName: string }) {
  const { label, symbol } = keyLabel(keyName, usePageKeyboard());
  return <kbd className={symbol ? "keycap symbol" : "keycap"}>{label}</kbd>;
}

export function KeyCapRow({ keys }: { keys: readonly string[] }) {
  return (
    <span className="keycap-row">
      {sortKeys(keys).map((k, i) => (
        <KeyCap key={`${k}-${i}`} keyName={k} />
      ))}
    </span>
  );
}

const SIDED: ReadonlyArray<[keyof FnModifiersPayload, string]> = [
  ["left_shift", "LeftShift"],
  ["right_shift", "RightShift"],
  ["left_control", "LeftControl"],
  ["right_control", "RightControl"],
  ["left_alt", "LeftOption"],
  ["right_alt", "RightOption"],
  ["left_command", "LeftMeta"],
  ["right_command", "RightMeta"],
];

const GENERIC: ReadonlyArray<[keyof FnModifiersPayload, string, keyof FnModifiersPayload, keyof FnModifiersPayload]> = [
  ["shift", "Shift", "left_shift", "right_shift"],
  ["control", "Control", "left_control", "right_control"],
  ["alt", "Option", "left_alt", "right_alt"],
  ["command", "Meta", "left_command", "right_command"],
];

interface Session {
  held: string[];
  snapshot: string[];
  fnHeld: boolean;
  ended: boolean;
  removers: Array<() => void>;
}

/** What a finished recording reports: a hotkey text, null for the mode's default, or nothing. */
type Outcome = { value: string | null } | undefined;

export const ALT_GRAPH_REFUSED = "AltGr can't be part of a shortcut. Use Left Alt or Right Alt instead.";

function setNativeRecording(recording: boolean): void {
  invoke("set_recording_hotkey", { recording }).catch((error) =>
    console.error("Failed to set hotkey recording mode:", error),
  );
}

/** The recorder's accessible name: the mode's shortcut, then what a click or a key does now. */
function recorderName(label: string | undefined, recording: boolean): string {
  const action = recording ? "Press a key combination..." : "Click to change shortcut";
  return label ? `${label} shortcut: ${action}` : action;
}

export function ShortcutRecorder({
  value,
  onChange,
  label,
  onRefuse,
}: {
  value: string | null;
  onChange: (value: string | null) => void;
  /** What the shortcut starts ("Dictation"): the control's accessible name says it. */
  label?: string;
  /** Told why a key pressed while recording can't be recorded; recording ends without a report. */
  onRefuse?: (message: string) => void;
}) {
  const keyboard = usePageKeyboard();
  const root = useRef<HTMLDivElement>(null);
  const session = useRef<Session | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const onRefuseRef = useRef(onRefuse);
  onRefuseRef.current = onRefuse;
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  const end = (outcome: Outcome) => {
    const s = session.current;
    if (!s) return;
    s.ended = true;
    session.current = null;
    for (const remove of s.removers) remove();
    s.removers = [];
    redraw();
    setNativeRecording(false);
    if (outcome) onChangeRef.current(outcome.value);
  };

  const add = (s: Session, names: readonly string[]) => {
    for (const name of names) if (!s.held.includes(name)) s.held.push(name);
    if (s.held.length > s.snapshot.length) s.snapshot = [...s.held];
    redraw();
  };

  const remove = (s: Session, names: readonly string[]) => {
    s.held = s.held.filter((n) => !names.includes(n));
    redraw();
  };

  const complete = (s: Session) => {
    if (s.held.length > 0 || s.fnHeld || s.snapshot.length === 0) return;
    const snap = s.snapshot;
    if (snap.length === 1 && snap[0] === "fn") end({ value: null });
    else if (snap.some(isModifier)) end({ value: hotkeySpecFromKeys(snap) });
    else end(undefined);
  };

  const start = () => {
    if (session.current) return;
    const s: Session = { held: [], snapshot: [], fnHeld: false, ended: false, removers: [] };
    session.current = s;
    redraw();
    setNativeRecording(true);

    // Where an ordinary key plays fn, the page sees that key too; the native events report it
    // as fn, so it never counts as a key of its own.
    const playsFn = (e: KeyboardEvent) => keyNameFromEvent(e) === pageKeyboard().fnKeyName;
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === "Escape") end(undefined);
      else if (playsFn(e)) return;
      else if (isAltGraph(e)) {
        end(undefined);
        onRefuseRef.current?.(ALT_GRAPH_REFUSED);
      } else add(s, [keyNameFromEvent(e)]);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (playsFn(e)) return;
      remove(s, [keyNameFromEvent(e)]);
      complete(s);
    };
    const onMouseDown = (e: MouseEvent) => {
      if (!root.current || !root.current.contains(e.target as Node)) end(undefined);
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("mousedown", onMouseDown, true);
    s.removers.push(() => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("mousedown", onMouseDown, true);
    });

    const onFnDown = (p: FnModifiersPayload) => {
      s.fnHeld = true;
      const names = ["fn"];
      for (const [flag, name] of SIDED) if (p[flag]) names.push(name);
      for (const [flag, name, left, right] of GENERIC) if (p[flag] && !p[left] && !p[right]) names.push(name);
      add(s, names);
    };
    const onFnUp = (p: FnModifiersPayload) => {
      s.fnHeld = false;
      const names = ["fn"];
      for (const [flag, name] of SIDED) if (!p[flag]) names.push(name);
      for (const [flag, name] of GENERIC) if (!p[flag]) names.push(name);
      remove(s, names);
      complete(s);
    };
    for (const [name, handler] of [
      ["hotkey-record-fn-down", onFnDown],
      ["hotkey-record-fn-up", onFnUp],
    ] as const) {
      listen<FnModifiersPayload>(name, (payload) => {
        if (!s.ended) handler(payload);
      }).then(
        (unlisten) => {
          const drop = () => void unlisten().catch(() => {});
          if (s.ended) drop();
          else s.removers.push(drop);
        },
        (error) => console.error(`Failed to listen to ${name}:`, error),
      );
    }
  };

  useEffect(() => {
    setNativeRecording(false);
    return () => end(undefined);
    // Mount and unmount only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const s = session.current;
  const recording = s !== null;
  const resetText = keyboard.fnKeyName ? `Reset to default (${keyboard.fnKeyLabel})` : "Reset to default (fn key)";
  const shownKeys = s ? (s.snapshot.length > 0 ? s.snapshot : s.held) : keysFromHotkeySpec(value);

  return (
    <div className="shortcut-recorder" ref={root}>
      <button
        type="button"
        className={recording ? "shortcut-control recording" : "shortcut-control"}
        title={recording ? "Press a key combination..." : "Click to change shortcut"}
        aria-label={recorderName(label, recording)}
        onClick={start}
      >
        {shownKeys.length > 0 ? (
          <KeyCapRow keys={shownKeys} />
        ) : (
          <span className="shortcut-prompt">
            <Keyboard size={14} className="pulse" aria-hidden />
            <span>Press keys...</span>
          </span>
        )}
      </button>
      {recording && value !== null && (
        <button
          type="button"
          className="shortcut-reset"
          title={resetText}
          aria-label={resetText}
          onClick={() => end({ value: null })}
        >
          <RotateCcw size={13} aria-hidden />
        </button>
      )}
    </div>
  );
}
