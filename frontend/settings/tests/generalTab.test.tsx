import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { FIRST_RENDER_MARK, GeneralTab, STATUS_POLL_MS } from "../src/views/GeneralTab";
import { generalBridge, STATUS } from "./fakeBridge";

const polish = () => screen.getByRole("switch", { name: "Dictation polish" });
const enable = () => screen.getByRole("switch", { name: "Enable Quelvo" });
const checked = (el: HTMLElement) => el.getAttribute("aria-checked") === "true";
const settle = () => act(async () => {});
/** Lets the frame wait of a polish click pass. */
const nextPaint = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 5))));

async function mount(bridge = generalBridge()) {
  const onNavigate = vi.fn();
  render(<GeneralTab onNavigate={onNavigate} />);
  await settle();
  return { bridge, onNavigate };
}

/** Keeps the periodic status poll from starting, so that every poll a test counts is one that the
 *  view made on its own, however slowly the test runs. (Faking setInterval would stop the page's
 *  animation frames too.) */
function stillStatusPoll() {
  const setInterval = window.setInterval.bind(window);
  vi.spyOn(window, "setInterval").mockImplementation(((fn: TimerHandler, ms?: number) =>
    ms === STATUS_POLL_MS ? 0 : setInterval(fn, ms)) as typeof window.setInterval);
}

describe("GeneralTab polish switch", () => {
  beforeEach(stillStatusPoll);
  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("before the first status the warning shows, the switch is off, ignores clicks, and has no badge", async () => {
    const bridge = generalBridge().hold("get_status");
    await mount(bridge);
    expect(screen.getByText("No speech model selected")).toBeTruthy();
    expect(checked(polish())).toBe(false);
    fireEvent.click(polish());
    await nextPaint();
    expect(bridge.callsOf("set_llm_polish_enabled")).toEqual([]);
    expect(checked(polish())).toBe(false);
    expect(screen.getByTestId("llm-badge-slot").childElementCount).toBe(0);
  });

  it("flips at once, sends after the next frame, and confirms with a fresh poll", async () => {
    const { bridge } = await mount();
    expect(screen.queryByText("No speech model selected")).toBeNull();
    const polls = bridge.callsOf("get_status").length;
    bridge.answer("get_status", { ...STATUS, llm_polish_enabled: true, llm_server_ready: true });
    fireEvent.click(polish());
    expect(checked(polish())).toBe(true);
    expect(bridge.callsOf("set_llm_polish_enabled")).toEqual([]);
    await nextPaint();
    await settle();
    expect(bridge.callsOf("set_llm_polish_enabled").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(bridge.callsOf("get_status").length).toBe(polls + 1);
    expect(checked(polish())).toBe(true);
  });

  it("two quick clicks: a failure of the first puts nothing back, and the second stays pending", async () => {
    const bridge = generalBridge().hold("set_llm_polish_enabled");
    await mount(bridge);
    fireEvent.click(polish());
    expect(checked(polish())).toBe(true);
    fireEvent.click(polish());
    expect(checked(polish())).toBe(false);
    await nextPaint();
    const [first, second] = bridge.heldCalls("set_llm_polish_enabled");
    expect([first.args, second.args]).toEqual([{ enabled: true }, { enabled: false }]);

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await act(async () => first.reject("server busy"));
    expect(error).toHaveBeenCalledWith("Failed to toggle LLM polish:", "server busy");
    expect(checked(polish())).toBe(false);

    // A poll while the last request is pending shows the requested value, whatever it reports.
    bridge.answer("get_status", { ...STATUS, llm_polish_enabled: true });
    act(() => bridge.emit("llm-model-repaired", null));
    await settle();
    expect(checked(polish())).toBe(false);

    bridge.answer("get_status", { ...STATUS, llm_polish_enabled: false });
    const polls = bridge.callsOf("get_status").length;
    await act(async () => second.resolve(null));
    expect(bridge.callsOf("get_status").length).toBe(polls + 1);
    expect(checked(polish())).toBe(false);
  });

  it("three quick clicks: a late failure of an earlier one does not undo the last", async () => {
    const bridge = generalBridge().hold("set_llm_polish_enabled");
    await mount(bridge);
    for (let i = 0; i < 3; i++) fireEvent.click(polish());
    expect(checked(polish())).toBe(true);
    await nextPaint();
    const calls = bridge.heldCalls("set_llm_polish_enabled");
    expect(calls.map((c) => c.args.enabled)).toEqual([true, false, true]);
    bridge.answer("get_status", { ...STATUS, llm_polish_enabled: true });
    await act(async () => calls[2].resolve(null));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await act(async () => calls[0].reject("late"));
    await act(async () => calls[1].resolve(null));
    expect(checked(polish())).toBe(true);
  });

  it("an earlier request's success does not clear the later one's pending value", async () => {
    const bridge = generalBridge().hold("set_llm_polish_enabled");
    await mount(bridge);
    fireEvent.click(polish());
    fireEvent.click(polish());
    await nextPaint();
    const [first, second] = bridge.heldCalls("set_llm_polish_enabled");
    bridge.answer("get_status", { ...STATUS, llm_polish_enabled: true });
    const polls = bridge.callsOf("get_status").length;
    await act(async () => first.resolve(null));
    expect(bridge.callsOf("get_status").length).toBe(polls);
    act(() => bridge.emit("llm-model-repaired", null));
    await settle();
    expect(checked(polish())).toBe(false);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await act(async () => second.reject("nope"));
    expect(error).toHaveBeenCalledWith("Failed to toggle LLM polish:", "nope");
    // The last request failed: its previous value (on, from the first click) comes back.
    expect(checked(polish())).toBe(true);
  });

  it("a failed single click puts the previous value back", async () => {
    const bridge = generalBridge().fail("set_llm_polish_enabled", "no");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(bridge);
    fireEvent.click(polish());
    expect(checked(polish())).toBe(true);
    await nextPaint();
    await settle();
    expect(checked(polish())).toBe(false);
  });

  it.each([
    [{ llm_polish_enabled: true, active_llm_model: null }, "No LLM model", "No LLM model"],
    [{ llm_polish_enabled: true, active_llm_model: "qwen3" }, "Loading model", "Loading model \u2014 qwen3"],
    [{ llm_polish_enabled: true, llm_server_failed: true, active_llm_model: "qwen3" }, "LLM failed", "LLM failed \u2014 qwen3"],
    [
      {
        llm_polish_enabled: true,
        llm_server_failed: true,
        active_llm_model: "qwen3",
        llm_error_message: "Model file is corrupted or incomplete. Please delete and re-download.",
      },
      "LLM failed",
      "LLM failed \u2014 qwen3: Model file is corrupted or incomplete. Please delete and re-download.",
    ],
  ])("status %j shows the badge %s", async (fields, text, tooltip) => {
    await mount(generalBridge().answer("get_status", { ...STATUS, ...fields }));
    expect(screen.getByTitle(tooltip).textContent).toBe(text);
  });

  it.each([
    [{ llm_polish_enabled: false, llm_server_failed: true }],
    [{ llm_polish_enabled: true, llm_server_ready: true, active_llm_model: "qwen3" }],
  ])("status %j shows no badge", async (fields) => {
    await mount(generalBridge().answer("get_status", { ...STATUS, ...fields }));
    expect(screen.getByTestId("llm-badge-slot").childElementCount).toBe(0);
  });
});

describe("GeneralTab polling and events", () => {
  afterEach(() => vi.useRealTimers());

  it("polls the status every 2000 ms until unmounted", async () => {
    vi.useFakeTimers();
    const bridge = generalBridge();
    const view = render(<GeneralTab onNavigate={() => {}} />);
    await act(async () => {});
    expect(bridge.callsOf("get_status")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(bridge.callsOf("get_status")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.callsOf("get_status")).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(bridge.callsOf("get_status")).toHaveLength(4);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(bridge.callsOf("get_status")).toHaveLength(4);
    expect(bridge.listenerCount("app-enabled-changed")).toBe(0);
    expect(bridge.listenerCount("llm-model-repaired")).toBe(0);
  });

  it("keeps the last status when a poll fails", async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = generalBridge().answer("get_status", { ...STATUS, llm_polish_enabled: true });
    render(<GeneralTab onNavigate={() => {}} />);
    await act(async () => {});
    bridge.fail("get_status", "gone");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(error).toHaveBeenCalledWith("Failed to get status:", "gone");
    expect(checked(polish())).toBe(true);
  });

  it("follows app-enabled-changed and polls on llm-model-repaired", async () => {
    const { bridge } = await mount();
    expect(checked(enable())).toBe(true);
    act(() => bridge.emit("app-enabled-changed", false));
    expect(checked(enable())).toBe(false);
    const polls = bridge.callsOf("get_status").length;
    bridge.answer("get_status", { ...STATUS, has_stt_model_loaded: false });
    act(() => bridge.emit("llm-model-repaired", null));
    await settle();
    expect(bridge.callsOf("get_status")).toHaveLength(polls + 1);
    expect(screen.getByText("No speech model selected")).toBeTruthy();
  });

  it("Enable Quelvo flips at once and flips back when the command fails", async () => {
    const { bridge } = await mount();
    fireEvent.click(enable());
    expect(checked(enable())).toBe(false);
    await settle();
    expect(bridge.callsOf("set_app_enabled").map((c) => c.args)).toEqual([{ enabled: false }]);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("set_app_enabled", "denied");
    fireEvent.click(enable());
    expect(checked(enable())).toBe(true);
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to toggle app enabled:", "denied");
    expect(checked(enable())).toBe(false);
  });
});

describe("GeneralTab shortcuts and target language", () => {
  const shortcutRow = (title: string) => screen.getByText(title, { selector: ".settings-row-title" }).closest(".settings-row") as HTMLElement;
  const caps = (row: HTMLElement) => [...row.querySelectorAll("kbd")].map((k) => k.textContent);

  it("shows the recorders only after the hotkey load, with the defaults after a failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = generalBridge().hold("get_hotkey_config");
    await mount(bridge);
    expect(screen.queryAllByRole("button", { name: /: Click to change shortcut$/ })).toHaveLength(0);
    await act(async () => bridge.heldCalls("get_hotkey_config")[0].reject("broken"));
    expect(caps(shortcutRow("Dictation"))).toEqual(["fn"]);
    expect(caps(shortcutRow("Translate"))).toEqual(["fn", "\u21E7"]);
    expect(caps(shortcutRow("Ask"))).toEqual(["fn", "\u2303"]);
  });

  it("names each recorder by its mode, also while it records", async () => {
    await mount(generalBridge());
    const names = () => screen.getAllByRole("button", { name: /shortcut:/ }).map((b) => b.getAttribute("aria-label"));
    expect(names()).toEqual([
      "Dictation shortcut: Click to change shortcut",
      "Translate shortcut: Click to change shortcut",
      "Ask shortcut: Click to change shortcut",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Ask shortcut: Click to change shortcut" }));
    expect(names()[2]).toBe("Ask shortcut: Press a key combination...");
  });

  it("resetting Translate shows fn and Shift again and sends null", async () => {
    const bridge = generalBridge().answer("get_hotkey_config", {
      transcribe_hotkey: null,
      translate_hotkey: "CmdOrCtrl+K",
      ask_hotkey: "fn+Ctrl",
    });
    await mount(bridge);
    const row = shortcutRow("Translate");
    expect(caps(row)).toEqual(["\u2318", "K"]);
    fireEvent.click(within(row).getByRole("button", { name: /: Click to change shortcut$/ }));
    fireEvent.click(within(row).getByRole("button", { name: "Reset to default (fn key)" }));
    expect(caps(row)).toEqual(["fn", "\u21E7"]);
    expect(bridge.callsOf("set_hotkey_for_mode").map((c) => c.args)).toEqual([{ mode: "translate", hotkey: null }]);
  });

  it("a shortcut that cannot be registered says so in its row until the next save", async () => {
    const bridge = generalBridge().fail("set_hotkey_for_mode", "the shortcut Ctrl+K is taken");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(bridge);
    const row = shortcutRow("Ask");
    const record = () => {
      fireEvent.click(within(row).getByRole("button", { name: /: Click to change shortcut$/ }));
      fireEvent.keyDown(document.body, { key: "Control", code: "ControlLeft", location: 1 });
      fireEvent.keyDown(document.body, { key: "k", code: "KeyK" });
      fireEvent.keyUp(document.body, { key: "k", code: "KeyK" });
      fireEvent.keyUp(document.body, { key: "Control", code: "ControlLeft", location: 1 });
    };
    record();
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to save hotkey:", "the shortcut Ctrl+K is taken");
    expect(within(row).getByRole("alert").textContent).toBe("Couldn't register this shortcut: the shortcut Ctrl+K is taken");
    expect(caps(row)).toEqual(["\u2303", "K"]);
    expect(bridge.callsOf("set_hotkey_for_mode").map((c) => c.args)).toEqual([{ mode: "ask", hotkey: "Ctrl+K" }]);
    expect(within(shortcutRow("Translate")).queryByRole("alert")).toBeNull();

    bridge.answer("set_hotkey_for_mode", null);
    record();
    await settle();
    expect(within(row).queryByRole("alert")).toBeNull();
  });

  it("an unknown stored language shows English (US) and saves nothing; a failed save puts the old one back", async () => {
    const bridge = generalBridge().answer("get_translate_target_language", "Klingon");
    await mount(bridge);
    expect(screen.getByRole("button", { name: "English (US)" })).toBeTruthy();
    expect(bridge.callsOf("set_translate_target_language")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "English (US)" }));
    fireEvent.click(screen.getByText("Français"));
    expect(screen.getByRole("button", { name: "French" })).toBeTruthy();
    await settle();
    expect(bridge.callsOf("set_translate_target_language").map((c) => c.args)).toEqual([{ targetLanguage: "French" }]);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("set_translate_target_language", "disk full");
    fireEvent.click(screen.getByRole("button", { name: "French" }));
    fireEvent.click(screen.getByText("Deutsch"));
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to save translate target language:", "disk full");
    expect(screen.getByRole("button", { name: "French" })).toBeTruthy();
  });

  const UNSAVED = "Couldn't save the settings to /home/u/.local/share/dev.quelvo.app/config.json: No space left on device (os error 28)";
  it.each([
    ["a change that could not be saved holds and says so", UNSAVED, true, `${UNSAVED}. The change holds until Quelvo quits.`],
    ["a refused change is put back and says why", "the program refused", false, "Couldn't switch polishing: the program refused"],
  ])("polish: %s", async (_name, failure, holds, shown) => {
    // The program's status follows what it took, as the real one does.
    let taken = false;
    const bridge = generalBridge()
      .answer("get_status", () => ({ ...STATUS, llm_polish_enabled: taken }))
      .answer("set_llm_polish_enabled", () => {
        if (holds) taken = true;
        return Promise.reject(failure);
      });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(bridge);
    const row = polish().closest(".settings-row") as HTMLElement;
    fireEvent.click(polish());
    await nextPaint();
    await settle();
    expect(checked(polish())).toBe(holds);
    expect(within(row).getByRole("alert").textContent).toBe(shown);
  });

  it.each([
    ["a change that could not be saved holds and says so", UNSAVED, "French", `${UNSAVED}. The change holds until Quelvo quits.`],
    ["a refused change is put back and says why", "no such language", "English (US)", "Couldn't change the target language: no such language"],
  ])("target language: %s", async (_name, failure, showsAfter, shown) => {
    const bridge = generalBridge().answer("get_translate_target_language", "English").fail("set_translate_target_language", failure);
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(bridge);
    fireEvent.click(screen.getByRole("button", { name: "English (US)" }));
    fireEvent.click(screen.getByText("Français"));
    await settle();
    expect(screen.getByRole("button", { name: showsAfter })).toBeTruthy();
    const row = screen.getByText("Translate target").closest(".settings-row") as HTMLElement;
    expect(within(row).getByRole("alert").textContent).toBe(shown);
  });

  it("the Instructions link navigates", async () => {
    const { onNavigate } = await mount();
    fireEvent.click(screen.getByRole("button", { name: "Instructions" }));
    expect(onNavigate).toHaveBeenCalledWith("instructions");
  });
});

describe("GeneralTab first render", () => {
  it("marks its first render of the page load once, with the rows in the document", async () => {
    performance.clearMarks();
    const original = performance.mark.bind(performance);
    let rowsAtMark = -1;
    const mark = vi.spyOn(performance, "mark").mockImplementation((name: string) => {
      rowsAtMark = document.querySelectorAll(".settings-row-title").length;
      return original(name);
    });
    await mount();
    expect(mark.mock.calls).toEqual([[FIRST_RENDER_MARK]]);
    expect(rowsAtMark).toBeGreaterThan(0);
    await mount();
    expect(performance.getEntriesByName(FIRST_RENDER_MARK)).toHaveLength(1);
  });
});
