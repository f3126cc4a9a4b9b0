import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { DebugTab, LogFileView } from "../src/views/DebugTab";
import { DEBUG_EVENT_LIMIT, debugEventStore, recordLines, startDebugEventCapture } from "../src/debugEvents";
import { EVENT_LINE_PX } from "../src/views/DebugTab";
import { ToastCenter } from "../src/components/Toasts";
import { resetPageKeyboard, setPageKeyboard } from "../src/keyboard";
import { FakeBridge } from "./fakeBridge";

const settle = () => act(async () => {});
// The page captures events once, through the bridge of its first capture.
let captureBridge: FakeBridge | null = null;
const capturing = () => {
  if (!captureBridge) {
    captureBridge = new FakeBridge().answer("get_keyboard_names", null).install();
    startDebugEventCapture();
  }
  return captureBridge;
};
const eventLines = () => [...document.querySelectorAll(".debug-event")].map((e) => e.textContent);
const count = () => document.querySelector(".debug-count")?.textContent;

describe("DebugEventStore", () => {
  beforeEach(() => debugEventStore.clear());

  it("keeps the newest records only, with ids that go on counting", () => {
    for (let i = 1; i <= DEBUG_EVENT_LIMIT + 5; i++) debugEventStore.add("Test", `event ${i}`);
    const list = debugEventStore.list();
    expect(list).toHaveLength(DEBUG_EVENT_LIMIT);
    expect(list[0]).toMatchObject({ id: 6, detail: "event 6" });
    expect(list.at(-1)).toMatchObject({ id: DEBUG_EVENT_LIMIT + 5, detail: `event ${DEBUG_EVENT_LIMIT + 5}` });
  });

  it("past the cap still finds each record by the list line it starts on", () => {
    for (let i = 1; i <= DEBUG_EVENT_LIMIT + 7; i++) debugEventStore.add("Test", `event ${i}`, "info", i % 3 ? undefined : ["a", "b"]);
    const list = debugEventStore.list();
    let line = 0;
    list.forEach((record, i) => {
      expect(debugEventStore.get(i)).toBe(record);
      expect(debugEventStore.lineOf(i)).toBe(line);
      expect(debugEventStore.indexAtLine(line)).toBe(i);
      expect(debugEventStore.indexAtLine(line + recordLines(record) - 1)).toBe(i);
      line += recordLines(record);
    });
    expect(debugEventStore.lineCount()).toBe(line);
    expect(debugEventStore.indexAtLine(line + 100)).toBe(list.length - 1);
  });

  it("gives every change a new list and calls the subscribers until they leave", () => {
    const seen = vi.fn();
    const stop = debugEventStore.subscribe(seen);
    const before = debugEventStore.list();
    debugEventStore.add("A", "a", "warn", ["x"]);
    expect(debugEventStore.list()).not.toBe(before);
    expect(debugEventStore.list()[0]).toMatchObject({ id: 1, event: "A", level: "warn", sublines: ["x"] });
    expect(debugEventStore.list()[0].timestamp).toMatch(/^\d\d:\d\d:\d\d\.\d{3}$/);
    stop();
    debugEventStore.clear();
    expect(seen).toHaveBeenCalledTimes(1);
  });
});

describe("DebugEventsView", () => {
  beforeEach(() => {
    new FakeBridge().install();
    debugEventStore.clear();
  });

  it("shows the records of a dictation with the LLM pass in order of arrival, and a failed recognition twice", async () => {
    const bridge = capturing();
    debugEventStore.clear();
    render(<DebugTab />);
    await settle();
    expect(screen.getByText("Double-click About to close this page.")).toBeTruthy();
    expect(screen.getByText("Waiting for events...")).toBeTruthy();
    expect(count()).toBe("0 events");
    act(() => {
      bridge.emit("debug-recording-start", { mode: "transcribe" });
      bridge.emit("debug-recording-stop", { duration_ms: 1500, samples: 24000 });
      bridge.emit("debug-transcription-start", {});
      bridge.emit("debug-transcription-success", { duration_ms: 320, text: "hello world" });
      bridge.emit("debug-llm-polish", { duration_ms: 900, original: "hello world", polished: "Hello, world." });
      bridge.emit("debug-transcription-error", "decoder failed");
      bridge.emit("transcription-error", "decoder failed");
    });
    const lines = eventLines().map((l) => l!.replace(/^\d\d:\d\d:\d\d\.\d{3}/, ""));
    expect(lines).toEqual([
      "RecordingRecording started",
      "RecordingRecording stopped \u2014 1500ms, 24000 samples",
      "DictationDictation started",
      'DictationCompleted in 320ms"hello world"',
      'LLM PolishCompleted in 900msOriginal: "hello world"Polished: "Hello, world."',
      "DictationError: decoder failed",
      "ErrorDictation failed: decoder failed",
    ]);
    expect(count()).toBe("7 events");
  });

  /**
   * Where each drawn record's first line sits in the list, in pixels, as the drawn rows place it:
   * the drawn window's offset in the list, then one line's height for each row drawn before it.
   * Every row is a line of its own; none holds a line break, which would draw it over the next.
   */
  function drawnTops(): Map<string, number> {
    const windowed = document.querySelector<HTMLElement>(".debug-events > div")!;
    const moved = /translateY\((-?[\d.]+)px\)/.exec(windowed.style.transform);
    const offset = (parseFloat(windowed.style.top) || 0) + (moved ? Number(moved[1]) : 0);
    const tops = new Map<string, number>();
    let rows = 0;
    for (const record of windowed.querySelectorAll(".debug-event")) {
      tops.set(record.querySelector(".debug-detail")!.textContent!, offset + rows * EVENT_LINE_PX);
      const lines = record.querySelectorAll(".debug-event-line, .debug-subline");
      for (const line of lines) expect(line.textContent).not.toMatch(/[\n\r\u2028\u2029]/);
      rows += lines.length;
    }
    return tops;
  }

  /** The records are "event {i}" with one to four lines each; some of their texts hold line feeds. */
  const sublinesOf = (i: number) =>
    i % 5 === 0 ? ["Original: \"one\"", "Polished: \"one\n\ntwo\""] : i % 3 === 0 ? ["a\nb"] : i % 7 === 0 ? ["x"] : undefined;

  it("draws only the records in and near the visible part of the box, each on the line the list counts for it", async () => {
    for (let i = 1; i <= DEBUG_EVENT_LIMIT; i++) debugEventStore.add("Test", `event ${i}`, "info", sublinesOf(i));
    render(<DebugTab />);
    const box = screen.getByTestId("debug-events");
    let top = 0;
    Object.defineProperty(box, "clientHeight", { configurable: true, value: 20 * EVENT_LINE_PX });
    Object.defineProperty(box, "scrollTop", { configurable: true, get: () => top, set: (v: number) => (top = v) });
    const drawn = () => [...drawnTops().keys()];
    const scrollToRecord = (index: number) =>
      act(() => {
        box.scrollTop = debugEventStore.lineOf(index) * EVENT_LINE_PX;
        fireEvent.scroll(box);
      });
    /** Every drawn record sits where the list counts its first line, the one scrolled to among them. */
    const expectPlaced = (shownIndex: number) => {
      const tops = drawnTops();
      expect(tops.get(debugEventStore.get(shownIndex)!.detail)).toBe(box.scrollTop);
      for (const [detail, y] of tops) {
        const index = debugEventStore.list().findIndex((r) => r.detail === detail);
        expect([detail, y]).toEqual([detail, debugEventStore.lineOf(index) * EVENT_LINE_PX]);
      }
    };
    scrollToRecord(1000);
    expect(drawn()).toContain("event 1001");
    expect(drawn()).toContain("event 1020");
    expect(drawn().length).toBeLessThan(100);
    expectPlaced(1000);
    expect(count()).toBe(`${DEBUG_EVENT_LIMIT} events`);
    const lines = debugEventStore.list().reduce((n, r) => n + recordLines(r), 0);
    expect(lines).toBeGreaterThan(2 * DEBUG_EVENT_LIMIT);
    expect(debugEventStore.lineCount()).toBe(lines);
    expect(document.querySelector<HTMLElement>(".debug-events")!.style.height).toBe(`${lines * EVENT_LINE_PX}px`);
    // At the start and the end of the list too.
    scrollToRecord(0);
    expectPlaced(0);
    scrollToRecord(DEBUG_EVENT_LIMIT - 1);
    expectPlaced(DEBUG_EVENT_LIMIT - 1);
    // A new record past the cap moves the list by the record that went, and costs one more drawn row at most.
    scrollToRecord(1000);
    act(() => debugEventStore.add("Test", "newest"));
    expect(drawn()).toContain("event 1002");
    expect(drawn().length).toBeLessThan(100);
    scrollToRecord(999);
    expectPlaced(999);
  });

  it("draws a text that holds line breaks as its lines, and counts them", async () => {
    const bridge = capturing();
    debugEventStore.clear();
    render(<DebugTab />);
    act(() => {
      bridge.emit("debug-llm-polish", { duration_ms: 900, original: "first\nsecond", polished: "First.\r\n\r\nSecond." });
      bridge.emit("debug-transcription-error", "decoder failed\nat frame 12");
      bridge.emit("debug-recording-start", { mode: "ask" });
    });
    const rows = [...document.querySelectorAll(".debug-event")].map((record) =>
      [...record.querySelectorAll(".debug-detail, .debug-subline")].map((line) => line.textContent),
    );
    expect(rows).toEqual([
      ["Completed in 900ms", 'Original: "first', 'second"', 'Polished: "First.', "", 'Second."'],
      ["Error: decoder failed", "at frame 12"],
      ["Recording started"],
    ]);
    expect([0, 1, 2, 3].map((i) => debugEventStore.lineOf(i))).toEqual([0, 6, 8, 9]);
    expect(debugEventStore.lineCount()).toBe(9);
    expect(drawnTops()).toEqual(
      new Map([
        ["Completed in 900ms", 0],
        ["Error: decoder failed", 6 * EVENT_LINE_PX],
        ["Recording started", 8 * EVENT_LINE_PX],
      ]),
    );
    // The records keep their texts whole.
    expect(debugEventStore.get(0)!.sublines).toEqual(['Original: "first\nsecond"', 'Polished: "First.\r\n\r\nSecond."']);
  });

  it.each([
    ["linux", { platform: "linux", fnKeyLabel: "Right Ctrl", fnKeyName: "RightControl" }, "fn+Shift", "Key pressed: Right Ctrl+Shift"],
    ["linux", { platform: "linux", fnKeyLabel: "Menu", fnKeyName: "ContextMenu" }, "fn", "Key pressed: Menu"],
    ["linux", { platform: "linux", fnKeyLabel: "Right Ctrl", fnKeyName: "RightControl" }, "Ctrl+Alt+K", "Key pressed: Ctrl+Alt+K"],
    ["macOS", { platform: "macos", fnKeyLabel: "fn", fnKeyName: null }, "fn+Shift", "Key pressed: fn+Shift"],
  ])("names a hotkey's keys as the page does on %s (%s)", async (_, keyboard, key, detail) => {
    const bridge = capturing();
    await settle();
    setPageKeyboard(keyboard);
    render(<DebugTab />);
    act(() => {
      bridge.emit("debug-hotkey-down", { key, mode: "transcribe" });
      bridge.emit("debug-hotkey-up", { key, mode: "transcribe" });
    });
    const details = [...document.querySelectorAll(".debug-detail")].map((e) => e.textContent);
    expect(details.slice(-2)).toEqual([detail, detail.replace("pressed", "released")]);
    resetPageKeyboard();
  });

  it("Clear empties the list and the next record is 1 again; one record counts in the singular", async () => {
    debugEventStore.add("A", "first");
    debugEventStore.add("B", "second");
    render(<DebugTab />);
    fireEvent.click(screen.getByRole("button", { name: /Clear/ }));
    expect(count()).toBe("0 events");
    expect(screen.getByText("Waiting for events...")).toBeTruthy();
    act(() => debugEventStore.add("C", "third"));
    expect(count()).toBe("1 event");
    expect(debugEventStore.list()[0].id).toBe(1);
  });
});

describe("LogFileView", () => {
  afterEach(() => vi.useRealTimers());

  const logBridge = () =>
    new FakeBridge()
      .answer("get_log_entries", "10:00:00.000 [INFO] a \u2014 started\n\n10:00:01.000 [WARN] b \u2014 fallback\n10:00:02.000 [WARN] [ERROR] c \u2014 broke\n")
      .answer("get_log_file_path", "/home/u/.local/share/dev.quelvo.app/logs/quelvo_2026-12-16_101500.log")
      .answer("get_all_log_content", "whole log")
      .install();

  it("loads the last 1000 lines and the path, colours errors before warnings, and reloads every 3000 ms", async () => {
    vi.useFakeTimers();
    const bridge = logBridge();
    render(<LogFileView />);
    await settle();
    expect(bridge.callsOf("get_log_entries").map((c) => c.args)).toEqual([{ lines: 1000 }]);
    expect([...document.querySelectorAll(".log-line")].map((l) => l.className)).toEqual(["log-line", "log-line warn", "log-line error"]);
    expect(count()).toBe("3 lines");
    expect(screen.getByText("quelvo_2026-12-16_101500.log")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(bridge.callsOf("get_log_entries")).toHaveLength(2);
  });

  it("a failed load shows its reason as the one line; no lines read No log entries yet", async () => {
    const bridge = new FakeBridge().fail("get_log_entries", "No log files found").answer("get_log_file_path", "/x/q.log").install();
    render(<LogFileView />);
    await settle();
    expect(screen.getByTestId("log-lines").textContent).toBe("Failed to load log: No log files found");
    expect(count()).toBe("1 line");
    bridge.answer("get_log_entries", "");
    fireEvent.click(screen.getByRole("button", { name: /Refresh/ }));
    await settle();
    expect(screen.getByText("No log entries yet")).toBeTruthy();
  });

  it("Export saves the whole log under the file's name, or quelvo.log before a path is known", async () => {
    const bridge = logBridge().hold("get_log_file_path");
    render(<LogFileView />);
    fireEvent.click(screen.getByRole("button", { name: /Export/ }));
    await settle();
    expect(bridge.callsOf("save_file_to_downloads").map((c) => c.args)).toEqual([{ filename: "quelvo.log", content: "whole log" }]);
    await act(async () => bridge.heldCalls("get_log_file_path")[0].resolve("/logs/quelvo_1.log"));
    fireEvent.click(screen.getByRole("button", { name: /Export/ }));
    await settle();
    expect(bridge.callsOf("save_file_to_downloads").at(-1)!.args.filename).toBe("quelvo_1.log");
  });

  it("Export says where the file went, or that it failed and why", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = logBridge().answer("save_file_to_downloads", "/home/u/Downloads/quelvo_1.log");
    render(
      <>
        <LogFileView />
        <ToastCenter />
      </>,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Export/ }));
    await settle();
    expect(screen.getByText("Log exported to /home/u/Downloads/quelvo_1.log")).toBeTruthy();
    bridge.fail("save_file_to_downloads", "Permission denied");
    fireEvent.click(screen.getByRole("button", { name: /Export/ }));
    await settle();
    expect(screen.getByText("Failed to export log: Permission denied")).toBeTruthy();
    expect(errors).toHaveBeenCalledWith("Failed to export log:", "Permission denied");
  });

  it("Copy writes the whole log through the shell's clipboard and shows Copied for 2000 ms", async () => {
    vi.useFakeTimers();
    const bridge = logBridge();
    render(<LogFileView />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Copy/ }));
    await settle();
    expect(bridge.callsOf("clipboard|write_text").map((c) => c.args)).toEqual([{ text: "whole log" }]);
    expect(screen.getByRole("button", { name: /Copied/ })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.queryByRole("button", { name: /Copied/ })).toBeNull();
  });

  it("a refused Copy is logged and shows nothing", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    logBridge().fail("clipboard|write_text", "the display has no clipboard");
    render(<LogFileView />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /Copy/ }));
    await settle();
    expect(errors).toHaveBeenCalledWith("Failed to copy log:", "the display has no clipboard");
    expect(screen.queryByRole("button", { name: /Copied/ })).toBeNull();
    errors.mockRestore();
  });
});
