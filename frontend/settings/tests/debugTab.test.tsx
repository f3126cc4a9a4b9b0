import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { DebugTab, LogFileView } from "../src/views/DebugTab";
import { DEBUG_EVENT_LIMIT, debugEventStore, startDebugEventCapture } from "../src/debugEvents";
import { FakeBridge } from "./fakeBridge";

const settle = () => act(async () => {});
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
    const bridge = new FakeBridge().install();
    startDebugEventCapture();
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
