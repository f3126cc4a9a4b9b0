import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppShell } from "../src/AppShell";
import { showToast } from "../src/components/Toasts";
import { generalBridge, grantedFirstRun, type FakeBridge } from "./fakeBridge";

const settle = () => act(async () => {});
const entries = () => [...document.querySelectorAll(".nav-entry")].map((e) => e.textContent);
const title = () => document.querySelector(".content-title")?.textContent;
const shows = (b: ReturnType<typeof generalBridge>) => b.callsOf("window|show").length;

/** Goes through the first-run flow with both permissions granted and both models active. */
async function finishFirstRun() {
  fireEvent.click(screen.getByRole("button", { name: /Continue/ }));
  fireEvent.click(screen.getByRole("button", { name: /Get started/ }));
  await settle();
}

async function mount(onboarded: boolean | string = true, debug: boolean | string = false) {
  const bridge = grantedFirstRun(generalBridge());
  if (typeof onboarded === "string") bridge.fail("get_onboarding_completed", onboarded);
  else bridge.answer("get_onboarding_completed", onboarded);
  if (typeof debug === "string") bridge.fail("get_debug_tab_enabled", debug);
  else bridge.answer("get_debug_tab_enabled", debug);
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(<AppShell />);
  await settle();
  return bridge;
}

describe("AppShell onboarding gate", () => {
  afterEach(() => vi.useRealTimers());

  it("shows only the empty surface until the onboarding state is known, then reveals the window once", async () => {
    const bridge = generalBridge().hold("get_onboarding_completed").answer("get_debug_tab_enabled", false);
    render(<AppShell />);
    await settle();
    expect(screen.getByTestId("boot-surface")).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(shows(bridge)).toBe(0);
    await act(async () => bridge.heldCalls("get_onboarding_completed")[0].resolve(true));
    expect(screen.queryByTestId("boot-surface")).toBeNull();
    expect(title()).toBe("General");
    expect(shows(bridge)).toBe(1);
  });

  it("a pending first run shows its flow without the sidebar, and finishing it opens General without a second reveal", async () => {
    const bridge = await mount(false);
    expect(screen.getByTestId("onboarding")).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(bridge.callsOf("get_status")).toEqual([]);
    expect(shows(bridge)).toBe(1);
    await finishFirstRun();
    expect(bridge.callsOf("set_onboarding_completed").map((c) => c.args)).toEqual([{ completed: true }]);
    expect(screen.queryByTestId("onboarding")).toBeNull();
    expect(title()).toBe("General");
    expect(entries()).toEqual(["General", "Models", "Instructions", "About"]);
    expect(shows(bridge)).toBe(1);
  });

  it("an unreadable onboarding state counts as finished", async () => {
    const bridge = await mount("no settings");
    expect(screen.queryByTestId("onboarding")).toBeNull();
    expect(title()).toBe("General");
    expect(shows(bridge)).toBe(1);
  });

  it("shows toasts over the first-run flow", async () => {
    await mount(false);
    act(() => showToast("error", "Download failed"));
    expect(screen.getByRole("alert").textContent).toContain("Download failed");
  });
});

describe("AppShell settings file notice", () => {
  const NOTICE = {
    message:
      "Quelvo couldn't read its settings file, so the default settings are in use. The old file was kept as /d/config.json.unreadable.",
    kept_path: "/d/config.json.unreadable",
  };
  const notice = () => screen.queryByRole("alert", { name: "Settings file" });

  it.each([
    ["the first-run flow", false],
    ["the settings", true],
  ])("over %s it tells what happened once, and OK dismisses it", async (_name, onboarded) => {
    const bridge = grantedFirstRun(generalBridge()).answer("take_settings_file_notice", NOTICE);
    bridge.answer("get_onboarding_completed", onboarded).answer("get_debug_tab_enabled", false);
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<AppShell />);
    await settle();
    expect(notice()!.textContent).toContain(NOTICE.message);
    expect(bridge.callsOf("take_settings_file_notice")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(notice()).toBeNull();
  });

  it("a usable settings file shows no notice", async () => {
    await mount();
    expect(notice()).toBeNull();
  });
});

describe("AppShell sidebar", () => {
  it("offers Debug last when stored; a double click on About removes it at once and stores false", async () => {
    const bridge = await mount(true, true);
    expect(entries()).toEqual(["General", "Models", "Instructions", "About", "Debug"]);
    fireEvent.doubleClick(screen.getByRole("button", { name: "About" }));
    expect(entries()).toEqual(["General", "Models", "Instructions", "About"]);
    expect(bridge.callsOf("set_debug_tab_enabled").map((c) => c.args)).toEqual([{ enabled: false }]);
  });

  it("a failed toggle is undone silently", async () => {
    const bridge = await mount(true, false);
    bridge.fail("set_debug_tab_enabled", "read-only");
    fireEvent.doubleClick(screen.getByRole("button", { name: "About" }));
    expect(entries()).toContain("Debug");
    await settle();
    expect(entries()).not.toContain("Debug");
  });

  it("without the Debug entry the Debug view gives way to About", async () => {
    await mount(true, true);
    fireEvent.click(screen.getByRole("button", { name: "Debug" }));
    expect(title()).toBe("Debug");
    fireEvent.doubleClick(screen.getByRole("button", { name: "About" }));
    expect(title()).toBe("About");
  });

  it("an unreadable debug flag offers no Debug entry", async () => {
    await mount(true, "broken");
    expect(entries()).toEqual(["General", "Models", "Instructions", "About"]);
  });

  it("keeps General mounted behind other views", async () => {
    const bridge = await mount();
    fireEvent.click(screen.getByRole("button", { name: "Models" }));
    expect(title()).toBe("Models");
    expect((document.querySelector(".general-tab")!.parentElement as HTMLElement).hidden).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "General" }));
    expect(bridge.callsOf("get_hotkey_config")).toHaveLength(1);
    expect((document.querySelector(".general-tab")!.parentElement as HTMLElement).hidden).toBe(false);
  });

  it("check-for-updates opens About and counts one request per event, also during the first run", async () => {
    // The clock stands still: the provider's own check, 5 s after the start, never adds to the count.
    vi.useFakeTimers();
    const bridge = await mount(false);
    bridge.answer("get_update_preflight", { bundlePath: "/opt/quelvo", canUpdateInPlace: true, issues: [] });
    const checks = (b: FakeBridge) => b.callsOf("updater|check").length;
    act(() => bridge.emit("check-for-updates", null));
    await finishFirstRun();
    expect(title()).toBe("About");
    expect(checks(bridge)).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Models" }));
    act(() => bridge.emit("check-for-updates", null));
    await settle();
    expect(title()).toBe("About");
    expect(checks(bridge)).toBe(2);
    act(() => bridge.emit("check-for-updates", null));
    await settle();
    expect(checks(bridge)).toBe(3);
    // A later opening of About does not check again for requests already answered.
    fireEvent.click(screen.getByRole("button", { name: "General" }));
    fireEvent.click(screen.getByRole("button", { name: "About" }));
    await settle();
    expect(checks(bridge)).toBe(3);
  });
});

describe("AppShell frame", () => {
  afterEach(() => vi.useRealTimers());

  it("the drag strip, the sidebar header and the title are the shell's drag regions, and the page adds no drag of its own", async () => {
    const bridge = await mount();
    const strip = screen.getByTestId("drag-strip");
    const header = document.querySelector(".sidebar-header") as HTMLElement;
    const heading = document.querySelector(".content-title") as HTMLElement;
    for (const el of [strip, header, heading]) expect(el.hasAttribute("data-quelvo-drag-region")).toBe(true);
    const shellHandler = vi.fn();
    document.addEventListener("mousedown", shellHandler);
    for (const el of [strip, header, heading]) fireEvent.mouseDown(el, { button: 0, detail: 1 });
    fireEvent.mouseDown(strip, { button: 0, detail: 2 });
    // Every press reaches the shell's handler (page-api.js), which alone drags and maximises.
    expect(shellHandler.mock.calls.map(([e]) => (e as MouseEvent).detail)).toEqual([1, 1, 1, 2]);
    expect(bridge.callsOf("window|start_dragging")).toHaveLength(0);
    document.removeEventListener("mousedown", shellHandler);
  });

  it("General keeps polling every 2000 ms while another view is shown", async () => {
    vi.useFakeTimers();
    const bridge = generalBridge().answer("get_onboarding_completed", true).answer("get_debug_tab_enabled", false);
    render(<AppShell />);
    await act(async () => {});
    fireEvent.click(document.querySelectorAll(".nav-entry")[2]);
    expect(title()).toBe("Instructions");
    const polls = bridge.callsOf("get_status").length;
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(bridge.callsOf("get_status")).toHaveLength(polls + 2);
  });

  it("marks the content as scrolling for 900 ms after the last scroll activity", async () => {
    vi.useFakeTimers();
    generalBridge().answer("get_onboarding_completed", true).answer("get_debug_tab_enabled", false);
    render(<AppShell />);
    await act(async () => {});
    const content = screen.getByTestId("content");
    expect(content.className).not.toContain("scrolling");
    fireEvent.scroll(content);
    expect(content.className).toContain("scrolling");
    act(() => vi.advanceTimersByTime(600));
    fireEvent.wheel(content);
    act(() => vi.advanceTimersByTime(899));
    expect(content.className).toContain("scrolling");
    act(() => vi.advanceTimersByTime(1));
    expect(content.className).not.toContain("scrolling");
    fireEvent.touchMove(content);
    expect(content.className).toContain("scrolling");
  });
});
