// The page's text model of hotkeys: key names, keycap labels, the order of Fn and the modifiers,
// and the translation between a recorded key combination and its hotkey text.
import { MAC_KEYBOARD, type PageKeyboard } from "./keyboard";
import type { HotkeyConfig } from "./types";

export interface KeyLabel {
  label: string;
  symbol: boolean;
}

const symbol = (label: string): KeyLabel => ({ label, symbol: true });
const text = (label: string): KeyLabel => ({ label, symbol: false });

export const KEY_LABELS: Readonly<Record<string, KeyLabel>> = {
  Meta: symbol("\u2318"),
  Control: symbol("\u2303"),
  Alt: symbol("\u2325"),
  Option: symbol("\u2325"),
  Shift: symbol("\u21E7"),
  LeftMeta: text("Left Cmd"),
  RightMeta: text("Right Cmd"),
  LeftControl: text("Left Ctrl"),
  RightControl: text("Right Ctrl"),
  LeftAlt: text("Left Option"),
  LeftOption: text("Left Option"),
  RightAlt: text("Right Option"),
  RightOption: text("Right Option"),
  LeftShift: text("Left Shift"),
  RightShift: text("Right Shift"),
  " ": text("Space"),
  ArrowUp: symbol("\u2191"),
  ArrowDown: symbol("\u2193"),
  ArrowLeft: symbol("\u2190"),
  ArrowRight: symbol("\u2192"),
  Enter: symbol("\u21B5"),
  Backspace: symbol("\u232B"),
  Delete: symbol("\u2326"),
  Escape: text("Esc"),
  Tab: symbol("\u21E5"),
  CapsLock: symbol("\u21EA"),
};

/** The modifiers as a Linux keyboard names them: Ctrl, Alt, Shift and Super, with their sides. */
const LINUX_LABELS: Readonly<Record<string, KeyLabel>> = {
  Meta: text("Super"),
  Control: text("Ctrl"),
  Alt: text("Alt"),
  Option: text("Alt"),
  Shift: text("Shift"),
  LeftMeta: text("Left Super"),
  RightMeta: text("Right Super"),
  LeftAlt: text("Left Alt"),
  LeftOption: text("Left Alt"),
  RightAlt: text("Right Alt"),
  RightOption: text("Right Alt"),
};

/** Fn first, then command, control, option and shift keys; left, right, generic in each group. */
export const KEY_DISPLAY_ORDER: readonly string[] = [
  "fn",
  "LeftMeta",
  "RightMeta",
  "Meta",
  "LeftControl",
  "RightControl",
  "Control",
  "LeftOption",
  "RightOption",
  "LeftAlt",
  "RightAlt",
  "Option",
  "Alt",
  "LeftShift",
  "RightShift",
  "Shift",
];

/** The defaults of each mode, as the native side answers them when nothing is stored. */
export const DEFAULT_HOTKEYS: Readonly<HotkeyConfig> = {
  transcribe_hotkey: null,
  translate_hotkey: "fn+Shift",
  ask_hotkey: "fn+Ctrl",
};

const GENERIC_MODIFIER: Readonly<Record<string, string>> = {
  Meta: "Meta",
  LeftMeta: "Meta",
  RightMeta: "Meta",
  Control: "Control",
  LeftControl: "Control",
  RightControl: "Control",
  Option: "Option",
  Alt: "Option",
  LeftAlt: "Option",
  RightAlt: "Option",
  LeftOption: "Option",
  RightOption: "Option",
  Shift: "Shift",
  LeftShift: "Shift",
  RightShift: "Shift",
};

const MODIFIER_TOKEN: Readonly<Record<string, string>> = {
  Meta: "CmdOrCtrl",
  Control: "Ctrl",
  Option: "Alt",
  Alt: "Alt",
  Shift: "Shift",
  LeftMeta: "LeftCmd",
  RightMeta: "RightCmd",
  LeftControl: "LeftCtrl",
  RightControl: "RightCtrl",
  LeftOption: "LeftAlt",
  LeftAlt: "LeftAlt",
  RightOption: "RightAlt",
  RightAlt: "RightAlt",
  LeftShift: "LeftShift",
  RightShift: "RightShift",
};

const KEY_TOKEN: Readonly<Record<string, string>> = {
  " ": "Space",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

const TOKEN_KEY_NAME: Readonly<Record<string, string>> = {
  fn: "fn",
  CmdOrCtrl: "Meta",
  Ctrl: "Control",
  Alt: "Option",
  Shift: "Shift",
  LeftCmd: "LeftMeta",
  LeftCommand: "LeftMeta",
  LeftMeta: "LeftMeta",
  RightCmd: "RightMeta",
  RightCommand: "RightMeta",
  RightMeta: "RightMeta",
  LeftCtrl: "LeftControl",
  LeftControl: "LeftControl",
  RightCtrl: "RightControl",
  RightControl: "RightControl",
  LeftAlt: "LeftOption",
  RightAlt: "RightOption",
  LeftShift: "LeftShift",
  RightShift: "RightShift",
  Space: " ",
  Up: "ArrowUp",
  Down: "ArrowDown",
  Left: "ArrowLeft",
  Right: "ArrowRight",
};

export function isModifier(name: string): boolean {
  return name in GENERIC_MODIFIER;
}

/** The keycap of a key name; the fn key and, on Linux, the modifiers by the keyboard's names. */
export function keyLabel(name: string, keyboard: PageKeyboard = MAC_KEYBOARD): KeyLabel {
  if (name === "fn") return text(keyboard.fnKeyLabel);
  if (keyboard.platform === "linux" && LINUX_LABELS[name]) return LINUX_LABELS[name];
  const known = KEY_LABELS[name];
  if (known) return known;
  return text(name.length === 1 ? name.toUpperCase() : name);
}

/** Sorts a keycap row: Fn and the modifiers by their display order first, the rest as given. */
export function sortKeys(names: readonly string[]): string[] {
  const rank = (name: string) => {
    const i = KEY_DISPLAY_ORDER.indexOf(name);
    return i < 0 ? KEY_DISPLAY_ORDER.length : i;
  };
  // Array.prototype.sort is stable, so names outside the order keep theirs.
  return [...names].sort((a, b) => rank(a) - rank(b));
}

function regularKeyToken(name: string): string {
  const mapped = KEY_TOKEN[name];
  if (mapped) return mapped;
  return name.length === 1 ? name.toUpperCase() : name;
}

export function hotkeySpecFromKeys(keys: readonly string[]): string {
  const names = sortKeys([...new Set(keys)]);
  const hasFn = names.includes("fn");
  const modifiers = names.filter(isModifier);
  const regular = names.filter((n) => n !== "fn" && !isModifier(n));
  const keepSided = hasFn || regular.length === 0;
  const forms = keepSided ? modifiers : modifiers.map((m) => GENERIC_MODIFIER[m]);
  const tokens = [...new Set(forms.map((m) => MODIFIER_TOKEN[m]))];
  const parts = hasFn ? ["fn", ...tokens] : tokens;
  if (regular.length > 0) parts.push(regularKeyToken(regular[0]));
  return parts.join("+");
}

export function keysFromHotkeySpec(spec: string | null | undefined): string[] {
  if (!spec) return ["fn"];
  return spec.split("+").map((token) => TOKEN_KEY_NAME[token] ?? token);
}

/**
 * A hotkey text as this keyboard names its keys: on Linux the key that plays fn by its own name
 * and the modifiers by theirs ("Right Ctrl+Shift" for "fn+Shift"); elsewhere the text as it is.
 */
export function hotkeyText(spec: string, keyboard: PageKeyboard = MAC_KEYBOARD): string {
  if (keyboard.platform !== "linux" || !spec) return spec;
  return keysFromHotkeySpec(spec)
    .map((name) => keyLabel(name, keyboard).label)
    .join("+");
}

const MODIFIER_EVENT_KEYS: Readonly<Record<string, [string, string, string]>> = {
  Meta: ["LeftMeta", "RightMeta", "Meta"],
  OS: ["LeftMeta", "RightMeta", "Meta"],
  Super: ["LeftMeta", "RightMeta", "Meta"],
  Control: ["LeftControl", "RightControl", "Control"],
  Alt: ["LeftOption", "RightOption", "Option"],
  Shift: ["LeftShift", "RightShift", "Shift"],
};

/**
 * The key name of a keyboard event. Modifiers are named by key and side. Every other key is named
 * by its position on the keyboard (`code`), not by the character it types, so that Shift+1 stays
 * "1" and a dead key under Alt still names its key; an event without a code falls back to `key`.
 */
/**
 * AltGr (the key that types a key's third character) is no Alt key: a shortcut recorded with it as
 * Alt never fires, so the recorder refuses it.
 */
export function isAltGraph(e: Pick<KeyboardEvent, "key">): boolean {
  return e.key === "AltGraph";
}

export function keyNameFromEvent(e: Pick<KeyboardEvent, "key" | "code" | "location">): string {
  const sided = MODIFIER_EVENT_KEYS[e.key];
  if (sided) {
    if (e.location === KeyboardEvent.DOM_KEY_LOCATION_LEFT) return sided[0];
    if (e.location === KeyboardEvent.DOM_KEY_LOCATION_RIGHT) return sided[1];
    return sided[2];
  }
  const code = e.code;
  if (!code || code === "Unidentified") return e.key;
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  if (code === "Space") return " ";
  return code;
}
