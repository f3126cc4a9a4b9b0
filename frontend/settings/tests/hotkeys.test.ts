import { describe, expect, it } from "vitest";
import { hotkeySpecFromKeys, keyLabel, keyNameFromEvent, keysFromHotkeySpec, sortKeys } from "../src/hotkeys";

// The worked examples: keys as recorded, the hotkey text, and the keys shown for it.
const EXAMPLES: Array<[string[], string, string[]]> = [
  [["fn", "LeftShift"], "fn+LeftShift", ["fn", "LeftShift"]],
  [["fn", "RightMeta", "LeftShift"], "fn+RightCmd+LeftShift", ["fn", "RightMeta", "LeftShift"]],
  [["fn", "LeftControl", "K"], "fn+LeftCtrl+K", ["fn", "LeftControl", "K"]],
  [["LeftMeta", "K"], "CmdOrCtrl+K", ["Meta", "K"]],
  [["LeftMeta", "RightMeta", "K"], "CmdOrCtrl+K", ["Meta", "K"]],
  [["LeftOption", "LeftShift", "ArrowUp"], "Alt+Shift+Up", ["Option", "Shift", "ArrowUp"]],
  [["LeftShift", "LeftControl"], "LeftCtrl+LeftShift", ["LeftControl", "LeftShift"]],
  [["LeftShift", " "], "Shift+Space", ["Shift", " "]],
];

describe("hotkey text model", () => {
  it.each(EXAMPLES)("keys %j give %s", (keys, spec) => {
    expect(hotkeySpecFromKeys(keys)).toBe(spec);
  });

  it.each(EXAMPLES)("keys %j: %s shows as %j and reads back the same", (_keys, spec, shown) => {
    expect(sortKeys(keysFromHotkeySpec(spec))).toEqual(shown);
    expect(hotkeySpecFromKeys(keysFromHotkeySpec(spec))).toBe(spec);
  });

  it.each([
    [["fn"], "fn"],
    [["K", "LeftShift", "LeftShift"], "Shift+K"],
    [["LeftMeta", "K", "J"], "CmdOrCtrl+K"],
    [["fn", "Shift", "LeftShift"], "fn+LeftShift+Shift"],
    [["RightAlt", "Enter"], "Alt+Enter"],
    [["Control", "F5"], "Ctrl+F5"],
    [["Meta", "k"], "CmdOrCtrl+K"],
  ])("edge: %j gives %s", (keys, spec) => {
    expect(hotkeySpecFromKeys(keys)).toBe(spec);
  });

  it.each([
    [null, ["fn"]],
    ["", ["fn"]],
    ["fn+Shift", ["fn", "Shift"]],
    ["fn+Ctrl", ["fn", "Control"]],
    ["LeftCommand+RightControl+Escape", ["LeftMeta", "RightControl", "Escape"]],
    ["Alt+Down", ["Option", "ArrowDown"]],
  ])("spec %j shows keys %j", (spec, keys) => {
    expect(keysFromHotkeySpec(spec)).toEqual(keys);
  });

  it.each([
    ["Meta", "\u2318", true],
    ["Option", "\u2325", true],
    ["LeftOption", "Left Option", false],
    ["Escape", "Esc", false],
    [" ", "Space", false],
    ["ArrowLeft", "\u2190", true],
    ["k", "K", false],
    ["fn", "fn", false],
    ["F5", "F5", false],
  ])("key %j is labelled %j (symbol %s)", (name, label, symbol) => {
    expect(keyLabel(name)).toEqual({ label, symbol });
  });

  it("sorts keycaps by the display order, other keys after them as given", () => {
    expect(sortKeys(["K", "Shift", "J", "fn", "LeftMeta"])).toEqual(["fn", "LeftMeta", "Shift", "K", "J"]);
  });
});

const L = KeyboardEvent.DOM_KEY_LOCATION_LEFT;
const R = KeyboardEvent.DOM_KEY_LOCATION_RIGHT;
const S = KeyboardEvent.DOM_KEY_LOCATION_STANDARD;

describe("keyNameFromEvent", () => {
  it.each([
    // Modifiers by key and side.
    ["Meta", "MetaLeft", L, "LeftMeta"],
    ["OS", "OSRight", R, "RightMeta"],
    ["Control", "ControlRight", R, "RightControl"],
    ["Alt", "AltLeft", L, "LeftOption"],
    ["Shift", "ShiftLeft", L, "LeftShift"],
    ["Shift", "", S, "Shift"],
    // Regular keys by position, whatever character they type.
    ["k", "KeyK", S, "K"],
    ["K", "KeyK", S, "K"],
    ["!", "Digit1", S, "1"],
    ["Dead", "KeyE", S, "E"],
    ["\u02DA", "KeyK", S, "K"],
    [" ", "Space", S, " "],
    ["ArrowUp", "ArrowUp", S, "ArrowUp"],
    ["Enter", "Enter", S, "Enter"],
    ["F5", "F5", S, "F5"],
    ["-", "Minus", S, "Minus"],
    // Without a code the key stands in.
    ["x", "", S, "x"],
  ])("key %j code %j location %i is %j", (key, code, location, name) => {
    expect(keyNameFromEvent({ key, code, location })).toBe(name);
  });

  it("records Shift+1 from the digit's position, not the character it types", () => {
    const keys = [
      keyNameFromEvent({ key: "Shift", code: "ShiftLeft", location: L }),
      keyNameFromEvent({ key: "!", code: "Digit1", location: S }),
    ];
    expect(hotkeySpecFromKeys(keys)).toBe("Shift+1");
  });
});
