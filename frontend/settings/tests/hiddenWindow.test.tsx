// Closing the settings window hides it and the page lives on: the views' polls stop while the
// page is hidden and ask once when it is shown again.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { GeneralTab, STATUS_POLL_MS } from "../src/views/GeneralTab";
import { ModelsTab, SERVER_POLL_MS } from "../src/views/ModelsTab";
import { LogFileView, LOG_POLL_MS } from "../src/views/DebugTab";
import { OnboardingFlow, PERMISSION_POLL_MS } from "../src/views/OnboardingFlow";
import { FakeBridge, catalogue, generalBridge } from "./fakeBridge";

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

/** What the webview reports when its window is hidden or shown again. */
function setVisibility(state: "hidden" | "visible") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => state === "hidden" });
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

const VIEWS: ReadonlyArray<[string, () => FakeBridge, () => ReactElement, string, number]> = [
  ["the General view's status", generalBridge, () => <GeneralTab onNavigate={() => {}} />, "get_status", STATUS_POLL_MS],
  [
    "the Models view's server status",
    () => new FakeBridge().answer("get_models", () => catalogue()).install(),
    () => <ModelsTab />,
    "get_llm_server_status",
    SERVER_POLL_MS,
  ],
  [
    "the Debug view's log",
    () => new FakeBridge().answer("get_log_entries", "a\n").answer("get_log_file_path", "/x/q.log").install(),
    () => <LogFileView />,
    "get_log_entries",
    LOG_POLL_MS,
  ],
  [
    "the first run's permissions",
    () =>
      new FakeBridge()
        .answer("permissions|check_microphone", false)
        .answer("permissions|check_accessibility", false)
        .answer("get_models", () => catalogue())
        .install(),
    () => <OnboardingFlow onComplete={() => {}} />,
    "permissions|check_microphone",
    PERMISSION_POLL_MS,
  ],
];

describe("the page of a hidden window", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    // Back to the document's own answer.
    delete (document as { visibilityState?: unknown }).visibilityState;
    delete (document as { hidden?: unknown }).hidden;
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it.each(VIEWS)("asks for %s on its period while shown, never while hidden, and once at once when shown again", async (_, bridge, view, command, period) => {
    const fake = bridge();
    const shown = render(view());
    await tick(0);
    const asks = () => fake.callsOf(command).length;
    const atMount = asks();
    expect(atMount).toBeGreaterThanOrEqual(1);
    await tick(period);
    expect(asks()).toBe(atMount + 1);

    setVisibility("hidden");
    await tick(period * 20);
    expect(asks()).toBe(atMount + 1);
    // A second report of the same state changes nothing.
    setVisibility("hidden");
    await tick(period);
    expect(asks()).toBe(atMount + 1);

    setVisibility("visible");
    await tick(0);
    expect(asks()).toBe(atMount + 2);
    setVisibility("visible");
    await tick(period - 1);
    expect(asks()).toBe(atMount + 2);
    await tick(1);
    expect(asks()).toBe(atMount + 3);

    shown.unmount();
    setVisibility("hidden");
    setVisibility("visible");
    await tick(period * 3);
    expect(asks()).toBe(atMount + 3);
  });

  it("a view created while the window is hidden asks once and then waits for the show", async () => {
    setVisibility("hidden");
    const fake = generalBridge();
    render(<GeneralTab onNavigate={() => {}} />);
    await tick(STATUS_POLL_MS * 5);
    expect(fake.callsOf("get_status")).toHaveLength(1);
    setVisibility("visible");
    await tick(0);
    expect(fake.callsOf("get_status")).toHaveLength(2);
  });
});
