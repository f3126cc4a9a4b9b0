import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { ALT_GRAPH_REFUSED, KeyCapRow, ShortcutRecorder } from "../src/components/ShortcutRecorder";
import { resetPageKeyboard } from "../src/keyboard";
import type { KeyboardNames } from "../src/types";
import { FakeBridge } from "./fakeBridge";

afterEach(resetPageKeyboard);

const L = KeyboardEvent.DOM_KEY_LOCATION_LEFT;
const R = KeyboardEvent.DOM_KEY_LOCATION_RIGHT;
const KEYS: Record<string, { key: string; code: string; location: number }> = {
  LeftShift: { key: "Shift", code: "ShiftLeft", location: L },
  LeftMeta: { key: "Meta", code: "MetaLeft", location: L },
  LeftControl: { key: "Control", code: "ControlLeft", location: L },
  K: { key: "k", code: "KeyK", location: 0 },
  J: { key: "j", code: "KeyJ", location: 0 },
  ShiftK: { key: "K", code: "KeyK", location: 0 },
  Bang: { key: "!", code: "Digit1", location: 0 },
  Escape: { key: "Escape", code: "Escape", location: 0 },
  RightControl: { key: "Control", code: "ControlRight", location: R },
  AltGr: { key: "AltGraph", code: "AltRight", location: R },
};

const LINUX: KeyboardNames = { platform: "linux", fn_key_label: "Right Ctrl", fn_key_name: "RightControl" };

const down = (k: keyof typeof KEYS) => fireEvent.keyDown(document.body, KEYS[k]);
const up = (k: keyof typeof KEYS) => fireEvent.keyUp(document.body, KEYS[k]);

const NO_MODS = {
  shift: false, control: false, alt: false, command: false,
  left_shift: false, right_shift: false, left_control: false, right_control: false,
  left_alt: false, right_alt: false, left_command: false, right_command: false,
};
const fnDown = (bridge: FakeBridge, mods: Partial<typeof NO_MODS> = {}) =>
  act(() => bridge.emit("hotkey-record-fn-down", { ...NO_MODS, ...mods }));
const fnUp = (bridge: FakeBridge, mods: Partial<typeof NO_MODS> = {}) =>
  act(() => bridge.emit("hotkey-record-fn-up", { ...NO_MODS, ...mods }));

function setup(value: string | null = "fn+Shift", keyboard?: KeyboardNames) {
  const bridge = new FakeBridge().install();
  if (keyboard) bridge.answer("get_keyboard_names", keyboard);
  const onChange = vi.fn();
  const onRefuse = vi.fn();
  const view = render(<ShortcutRecorder value={value} onChange={onChange} onRefuse={onRefuse} />);
  const start = () => fireEvent.click(screen.getByRole("button", { name: "Click to change shortcut" }));
  return { bridge, onChange, onRefuse, view, start };
}

const caps = () => [...document.querySelectorAll("kbd")].map((k) => k.textContent);

const flags = (bridge: FakeBridge) => bridge.callsOf("set_recording_hotkey").map((c) => c.args.recording);

describe("ShortcutRecorder", () => {
  it("clears the native flag at mount, sets it while recording and clears it at the end", () => {
    const { bridge, start } = setup();
    expect(flags(bridge)).toEqual([false]);
    start();
    expect(flags(bridge)).toEqual([false, true]);
    expect(screen.getByText("Press keys...")).toBeTruthy();
    down("Escape");
    expect(flags(bridge)).toEqual([false, true, false]);
  });

  it.each<[string, (b: FakeBridge) => void, string | null | undefined]>([
    ["Fn alone reports the default", (b) => { fnDown(b); fnUp(b); }, null],
    [
      "Fn held, Left Shift pressed and released, then Fn released",
      (b) => { fnDown(b); fnDown(b, { shift: true, left_shift: true }); fnDown(b); fnUp(b); },
      "fn+LeftShift",
    ],
    [
      "Fn released while Left Shift is held waits for the Shift release",
      (b) => {
        fnDown(b, { shift: true, left_shift: true });
        fnUp(b, { shift: true, left_shift: true });
        up("LeftShift");
      },
      "fn+LeftShift",
    ],
    ["Left Command, K, then J with K held", () => { down("LeftMeta"); down("K"); down("J"); up("J"); up("K"); up("LeftMeta"); }, "CmdOrCtrl+K"],
    [
      "the snapshot does not grow past the largest combination",
      () => { down("LeftShift"); down("ShiftK"); up("ShiftK"); down("J"); up("J"); up("LeftShift"); },
      "Shift+K",
    ],
    ["Shift+1 records the digit, not the character", () => { down("LeftShift"); down("Bang"); up("Bang"); up("LeftShift"); }, "Shift+1"],
    ["K alone reports nothing", () => { down("K"); up("K"); }, undefined],
    ["Fn with K reports nothing", (b) => { fnDown(b); down("K"); up("K"); fnUp(b); }, undefined],
    ["a generic flag counts only without its sided flags", (b) => { fnDown(b, { control: true }); fnUp(b); }, "fn+Ctrl"],
  ])("%s", (_name, play, expected) => {
    const { bridge, onChange, start } = setup();
    start();
    play(bridge);
    if (expected === undefined) expect(onChange).not.toHaveBeenCalled();
    else expect(onChange).toHaveBeenCalledExactlyOnceWith(expected);
    // Every one of these ends the recording.
    expect(flags(bridge).at(-1)).toBe(false);
    expect(screen.getByRole("button", { name: "Click to change shortcut" })).toBeTruthy();
  });

  it("shows the largest combination held while recording, sorted", () => {
    const { start } = setup();
    start();
    down("K");
    down("LeftShift");
    up("K");
    const caps = [...document.querySelectorAll("kbd")].map((k) => k.textContent);
    expect(caps).toEqual(["Left Shift", "K"]);
  });

  it("Escape cancels, is never recorded, and does not reach other handlers", () => {
    const { bridge, onChange, start } = setup();
    const other = vi.fn();
    document.body.addEventListener("keydown", other);
    start();
    down("LeftShift");
    down("Escape");
    expect(onChange).not.toHaveBeenCalled();
    expect(other).not.toHaveBeenCalled();
    expect(flags(bridge)).toEqual([false, true, false]);
    // After the end the page's keys act again, and native Fn events no longer record.
    down("K");
    expect(other).toHaveBeenCalledTimes(1);
    fnDown(bridge);
    fnUp(bridge);
    expect(onChange).not.toHaveBeenCalled();
    document.body.removeEventListener("keydown", other);
  });

  it("a mouse press outside cancels; a press inside does not", () => {
    const { bridge, onChange, start } = setup();
    start();
    fireEvent.mouseDown(screen.getByRole("button", { name: "Press a key combination..." }));
    expect(flags(bridge)).toEqual([false, true]);
    fireEvent.mouseDown(document.body);
    expect(flags(bridge)).toEqual([false, true, false]);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("clicking a second recorder cancels the first and starts the second", () => {
    const bridge = new FakeBridge().install();
    const first = vi.fn();
    const second = vi.fn();
    render(
      <>
        <ShortcutRecorder value="fn+Shift" onChange={first} />
        <ShortcutRecorder value="fn+Ctrl" onChange={second} />
      </>,
    );
    const [a, b] = screen.getAllByRole("button", { name: "Click to change shortcut" });
    fireEvent.click(a);
    fireEvent.mouseDown(b);
    fireEvent.click(b);
    expect(flags(bridge)).toEqual([false, false, true, false, true]);
    fnDown(bridge, { shift: true, left_shift: true });
    fnUp(bridge);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledExactlyOnceWith("fn+LeftShift");
  });

  it("offers the reset only while recording a mode that is not at its default", () => {
    const reset = () => screen.queryByRole("button", { name: "Reset to default (fn key)" });
    const { bridge, onChange, start, view } = setup("fn+Shift");
    expect(reset()).toBeNull();
    start();
    fireEvent.mouseDown(reset()!);
    fireEvent.click(reset()!);
    expect(onChange).toHaveBeenCalledExactlyOnceWith(null);
    expect(flags(bridge)).toEqual([false, true, false]);
    view.unmount();

    const idle = setup(null);
    idle.start();
    expect(reset()).toBeNull();
  });

  it("removal while recording ends the recording without a report and drops the listeners", async () => {
    const { bridge, onChange, start, view } = setup();
    start();
    await act(async () => {});
    expect(bridge.listenerCount("hotkey-record-fn-down")).toBe(1);
    view.unmount();
    expect(flags(bridge).at(-1)).toBe(false);
    expect(bridge.listenerCount("hotkey-record-fn-down")).toBe(0);
    expect(bridge.listenerCount("hotkey-record-fn-up")).toBe(0);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("a failed flag change is logged and recording goes on", async () => {
    const { bridge, onChange, start } = setup();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("set_recording_hotkey", "boom");
    start();
    await act(async () => {});
    expect(error).toHaveBeenCalledWith("Failed to set hotkey recording mode:", "boom");
    down("LeftControl");
    down("K");
    up("K");
    up("LeftControl");
    expect(onChange).toHaveBeenCalledExactlyOnceWith("Ctrl+K");
  });
});

describe("ShortcutRecorder on Linux, where Right Ctrl plays fn", () => {
  it.each<[string, string | null, string[]]>([
    ["fn alone", null, ["Right Ctrl"]],
    ["fn with Left Shift", "fn+LeftShift", ["Right Ctrl", "Left Shift"]],
    ["the generic modifiers", "CmdOrCtrl+Ctrl+Alt+Shift+K", ["Super", "Ctrl", "Alt", "Shift", "K"]],
    ["the sided ones", "fn+RightCmd+LeftAlt+RightAlt", ["Right Ctrl", "Right Super", "Left Alt", "Right Alt"]],
  ])("names the keys of %s as the keyboard does", async (_name, value, shown) => {
    setup(value, LINUX);
    await act(async () => {});
    expect(caps()).toEqual(shown);
  });

  it("keeps the names of a Mac where the program says so", async () => {
    setup("fn+LeftAlt+Shift", { platform: "macos", fn_key_label: "fn", fn_key_name: null });
    await act(async () => {});
    expect(caps()).toEqual(["fn", "Left Option", "\u21E7"]);
  });

  it("records the key that plays fn only as fn", async () => {
    const { bridge, onChange, start } = setup("fn+Shift", LINUX);
    await act(async () => {});
    start();
    // The page sees the Right Ctrl key as well as the native fn events.
    down("RightControl");
    fnDown(bridge);
    down("LeftShift");
    fnDown(bridge, { shift: true, left_shift: true });
    up("LeftShift");
    fnUp(bridge);
    up("RightControl");
    expect(onChange).toHaveBeenCalledExactlyOnceWith("fn+LeftShift");
  });

  it("names the fn key in the reset button", async () => {
    const { start } = setup("fn+Shift", LINUX);
    await act(async () => {});
    start();
    expect(screen.getByRole("button", { name: "Reset to default (Right Ctrl)" })).toBeTruthy();
  });

  it("refuses AltGr, which is no Alt key, and ends the recording", async () => {
    const { bridge, onChange, onRefuse, start } = setup("fn+Shift", LINUX);
    await act(async () => {});
    start();
    down("AltGr");
    down("K");
    up("K");
    up("AltGr");
    expect(onRefuse).toHaveBeenCalledExactlyOnceWith(ALT_GRAPH_REFUSED);
    expect(onChange).not.toHaveBeenCalled();
    expect(flags(bridge).at(-1)).toBe(false);
  });

  it("draws keycaps that mounted before the program answered again", async () => {
    const bridge = new FakeBridge().install();
    bridge.hold("get_keyboard_names");
    render(<KeyCapRow keys={["fn", "Control"]} />);
    expect(caps()).toEqual(["fn", "\u2303"]);
    await act(async () => bridge.heldCalls("get_keyboard_names")[0].resolve(LINUX));
    expect(caps()).toEqual(["Right Ctrl", "Ctrl"]);
  });
});
