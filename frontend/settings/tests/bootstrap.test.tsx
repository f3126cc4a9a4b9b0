import { beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { generalBridge } from "./fakeBridge";

const DEBUG_EVENTS = [
  "debug-hotkey-down",
  "debug-hotkey-up",
  "debug-recording-start",
  "debug-recording-stop",
  "debug-transcription-start",
  "debug-transcription-success",
  "debug-transcription-error",
  "debug-model-loaded",
  "transcription-error",
  "debug-llm-polish",
  "debug-llm-polish-error",
];

// Each test loads the page modules afresh: the debug capture runs once per page load.
async function loadPage() {
  vi.resetModules();
  const { startPage } = await import("../src/bootstrap");
  const { debugEventStore } = await import("../src/debugEvents");
  const { commonAnalyticsProperties } = await import("../src/telemetry");
  return { startPage, debugEventStore, commonAnalyticsProperties };
}

describe("page start-up", () => {
  let container: HTMLElement;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.append(container);
    return () => container.remove();
  });

  it("captures debug events, asks for the telemetry context, and renders the General view without waiting for any answer", async () => {
    // Every answer that could hold up the first render is held back.
    const bridge = generalBridge().hold("get_telemetry_context").hold("get_onboarding_completed");
    window.__QUELVO_PAGE_STATE__ = { onboarding_completed: true };
    const { startPage, debugEventStore, commonAnalyticsProperties } = await loadPage();
    let root: Root | undefined;
    await act(async () => {
      root = await startPage(container);
    });
    delete window.__QUELVO_PAGE_STATE__;

    expect(bridge.listened.slice(0, DEBUG_EVENTS.length)).toEqual(DEBUG_EVENTS);
    expect(debugEventStore.list().map((r) => [r.id, r.event, r.detail, r.level])).toEqual([[1, "Debug", "Debug log started", "info"]]);
    expect(bridge.commands()[0]).toBe("get_telemetry_context");
    expect(container.querySelector(".content-title")?.textContent).toBe("General");
    // The page state said that the first run is done: the General view did not wait for the
    // shell's one question, and its late answer changes nothing.
    expect(bridge.callsOf("get_onboarding_completed")).toHaveLength(1);
    expect(bridge.callsOf("window|show")).toHaveLength(1);
    await act(async () => bridge.heldCalls("get_onboarding_completed")[0].resolve(false));
    expect(container.querySelector(".content-title")?.textContent).toBe("General");
    expect(bridge.callsOf("window|show")).toHaveLength(1);

    await act(async () => bridge.heldCalls("get_telemetry_context")[0].resolve({ app_version: "0.5.9", platform: "linux" }));
    expect(commonAnalyticsProperties).toMatchObject({ app_version: "0.5.9", platform: "linux" });
    expect(bridge.listened.slice(DEBUG_EVENTS.length, DEBUG_EVENTS.length + 2)).toEqual([
      "telemetry-transcription-completed",
      "model-activated",
    ]);

    // The captured events land in the store from the start.
    act(() => bridge.emit("debug-recording-stop", { duration_ms: 1200, samples: 19200 }));
    expect(debugEventStore.list().at(-1)).toMatchObject({
      id: 2,
      event: "Recording",
      detail: "Recording stopped \u2014 1200ms, 19200 samples",
      level: "warn",
    });
    act(() => root?.unmount());
  });

  it("renders all the same when the telemetry context fails", async () => {
    const bridge = generalBridge().fail("get_telemetry_context", "no context").answer("get_onboarding_completed", true);
    const { startPage } = await loadPage();
    let root: Root | undefined;
    await act(async () => {
      root = await startPage(container);
    });
    expect(bridge.listened).toContain("telemetry-transcription-completed");
    expect(container.querySelector(".content-title")?.textContent).toBe("General");
    act(() => root?.unmount());
  });
});
