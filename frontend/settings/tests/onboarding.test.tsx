import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { OnboardingFlow } from "../src/views/OnboardingFlow";
import { ToastCenter } from "../src/components/Toasts";
import { FakeBridge, catalogue } from "./fakeBridge";

const settle = () => act(async () => {});
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const button = (name: RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const sttCard = () => screen.getByTestId("model-setup-Speech recognition model").textContent;
const llmCard = () => screen.getByTestId("model-setup-Text polish model").textContent;
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);

const PERMISSION_CALLS = ["permissions|check_microphone", "permissions|check_accessibility"];

function firstRunBridge(statuses: Record<string, string> = {}, granted = true) {
  return new FakeBridge()
    .answer("permissions|check_microphone", granted)
    .answer("permissions|check_accessibility", granted)
    .answer("ensure_fn_key_listener", true)
    .answer("get_models", () => catalogue(statuses));
}

async function mount(bridge: FakeBridge) {
  bridge.install();
  vi.spyOn(console, "error").mockImplementation(() => {});
  const onComplete = vi.fn();
  render(
    <>
      <OnboardingFlow onComplete={onComplete} />
      <ToastCenter />
    </>,
  );
  await settle();
  return onComplete;
}

beforeEach(() => {
  vi.useFakeTimers();
  return () => vi.useRealTimers();
});

describe("OnboardingFlow permissions", () => {
  it("checks both at once and every 1500 ms; each granted Accessibility check starts the fn listener", async () => {
    const bridge = firstRunBridge();
    await mount(bridge);
    expect(bridge.commands().slice(0, 2)).toEqual(PERMISSION_CALLS);
    expect(screen.getAllByText("Granted")).toHaveLength(2);
    expect(button(/Continue/).disabled).toBe(false);
    expect(bridge.callsOf("ensure_fn_key_listener")).toHaveLength(1);
    await tick(1500);
    await tick(1500);
    expect(bridge.callsOf("permissions|check_microphone")).toHaveLength(3);
    expect(bridge.callsOf("ensure_fn_key_listener")).toHaveLength(3);
  });

  it("keeps one fn listener call pending at a time", async () => {
    const bridge = firstRunBridge().hold("ensure_fn_key_listener");
    await mount(bridge);
    await tick(3000);
    expect(bridge.callsOf("ensure_fn_key_listener")).toHaveLength(1);
    await act(async () => bridge.heldCalls("ensure_fn_key_listener")[0].resolve(true));
    await tick(1500);
    expect(bridge.callsOf("ensure_fn_key_listener")).toHaveLength(2);
  });

  it("Grant asks, rechecks 800 ms after the request, and Continue waits for both permissions", async () => {
    const bridge = firstRunBridge({}, false).fail("permissions|check_accessibility", "no bus");
    await mount(bridge);
    expect(screen.getAllByRole("button", { name: "Grant" })).toHaveLength(2);
    expect(button(/Continue/).disabled).toBe(true);
    bridge.answer("permissions|check_microphone", true);
    fireEvent.click(screen.getAllByRole("button", { name: "Grant" })[0]);
    await settle();
    expect(bridge.callsOf("permissions|request_microphone")).toHaveLength(1);
    const checks = bridge.callsOf("permissions|check_microphone").length;
    await tick(799);
    expect(bridge.callsOf("permissions|check_microphone")).toHaveLength(checks);
    await tick(1);
    expect(bridge.callsOf("permissions|check_microphone")).toHaveLength(checks + 1);
    expect(screen.getByTestId("permission-Microphone").textContent).toContain("Granted");
    expect(button(/Continue/).disabled).toBe(true);
    // Granting Accessibility in the system shows within one check.
    bridge.answer("permissions|check_accessibility", true);
    await tick(1500);
    expect(screen.getByTestId("permission-Accessibility").textContent).toContain("Granted");
    fireEvent.click(button(/Continue/));
    expect(screen.getByText("Setting up models")).toBeTruthy();
  });
});

describe("OnboardingFlow models", () => {
  it("chooses the first entry of each category after the refresh and starts the downloads at creation", async () => {
    const bridge = firstRunBridge();
    await mount(bridge);
    expect(bridge.commands().filter((c) => !c.startsWith("permissions|") && c !== "ensure_fn_key_listener")).toEqual([
      "get_models",
      "refresh_models",
      "get_models",
      "download_model",
      "download_model",
    ]);
    expect(bridge.callsOf("download_model").map((c) => c.args.modelId)).toEqual(["sense-voice", "qwen-1.5b"]);
    fireEvent.click(button(/Continue/));
    expect(sttCard()).toContain("Downloading...0%");
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 994, total: 1000, percent: 99.4 }));
    act(() => bridge.emit("download-progress", { model_id: "qwen-1.5b", downloaded: 994, total: 1000, percent: 99.4 }));
    expect(sttCard()).toContain("Extracting...99%");
    expect(llmCard()).toContain("Finalizing...99%");
  });

  it("without a language model its card waits and Get started never enables", async () => {
    const bridge = firstRunBridge({ "sense-voice": "Ready" });
    bridge.answer("get_models", () => catalogue({ "sense-voice": "Ready" }).filter((m) => m.category === "Stt"));
    await mount(bridge);
    fireEvent.click(button(/Continue/));
    expect(sttCard()).toContain("Ready to use");
    expect(sttCard()).toContain("Done");
    expect(llmCard()).toContain("Waiting to download...0%");
    expect(button(/Get started/).disabled).toBe(true);
  });

  it.each([
    ["already in progress, in any case", "Download ALREADY IN PROGRESS", "Downloading...", []],
    ["another failure", "disk full", "disk full", ["Download failed: disk full", "Download failed: disk full"]],
  ])("download_model failing with %s", async (_, error, text, shown) => {
    await mount(firstRunBridge().fail("download_model", error));
    fireEvent.click(button(/Continue/));
    await settle();
    expect(sttCard()).toContain(text);
    expect(toasts()).toEqual(shown);
  });

  it.each([
    ["Download cancelled", "Download cancelled. Retry when you're ready.", "Download cancelled."],
    ["Download already in progress", "Download already in progress", "Download failed: Download already in progress"],
    ["", "Download failed. Retry to continue.", "Download failed: "],
  ])("download-error %j reads %j with Retry, which downloads again", async (error, text, toast) => {
    const bridge = firstRunBridge();
    await mount(bridge);
    fireEvent.click(button(/Continue/));
    act(() => bridge.emit("download-error", { model_id: "sense-voice", error }));
    await settle();
    expect(sttCard()).toContain(text);
    expect(toasts()).toEqual([toast]);
    fireEvent.click(button(/Retry/));
    await settle();
    expect(bridge.callsOf("download_model").map((c) => c.args.modelId)).toEqual(["sense-voice", "qwen-1.5b", "sense-voice"]);
    expect(sttCard()).toContain("Downloading...");
  });

  it("after download-complete the card shows its last percent until the list shows the model ready", async () => {
    const statuses: Record<string, string> = {};
    const bridge = firstRunBridge();
    bridge.answer("get_models", () => catalogue(statuses));
    await mount(bridge);
    fireEvent.click(button(/Continue/));
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 1, total: 1, percent: 100 }));
    bridge.hold("get_models");
    act(() => bridge.emit("download-complete", "sense-voice"));
    expect(sttCard()).toContain("Extracting...100%");
    statuses["sense-voice"] = "Ready";
    await act(async () => bridge.heldCalls("get_models")[0].resolve(catalogue(statuses)));
    expect(sttCard()).toContain("Ready to use");
    expect(sttCard()).toContain("Done");
  });
});

describe("OnboardingFlow Get started", () => {
  afterEach(() => vi.useRealTimers());

  const finishing = () => screen.getByRole("button", { name: /Finishing setup|Get started/ }) as HTMLButtonElement;

  it("activates each model not yet active in turn, then sets polish, app adjustments and the finished first run", async () => {
    const bridge = firstRunBridge({ "sense-voice": "Ready", "qwen-1.5b": "Ready" });
    const onComplete = await mount(bridge);
    fireEvent.click(button(/Continue/));
    const from = bridge.calls.length;
    fireEvent.click(button(/Get started/));
    await settle();
    expect(finishing().textContent).toBe("Finishing setup...");
    expect(finishing().disabled).toBe(true);
    // Events for another model do not end the wait.
    act(() => bridge.emit("model-activated", { model_id: "qwen-1.5b" }));
    await settle();
    expect(bridge.callsOf("activate_model").map((c) => c.args.modelId)).toEqual(["sense-voice"]);
    act(() => bridge.emit("model-activated", { model_id: "sense-voice" }));
    await settle();
    act(() => bridge.emit("model-activated", { model_id: "qwen-1.5b" }));
    await settle();
    const sequence = bridge.calls
      .slice(from)
      .filter((c) => !c.command.startsWith("permissions|") && c.command !== "ensure_fn_key_listener");
    expect(sequence).toEqual([
      { command: "activate_model", args: { modelId: "sense-voice" } },
      { command: "activate_model", args: { modelId: "qwen-1.5b" } },
      { command: "set_llm_polish_enabled", args: { enabled: true } },
      { command: "set_context_aware_enabled", args: { enabled: true } },
      { command: "set_onboarding_completed", args: { completed: true } },
    ]);
    expect(bridge.listenerCount("model-activated")).toBe(0);
    expect(bridge.listenerCount("model-activate-error")).toBe(0);
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it("settings that cannot be saved hold for the run: the first run ends and says so once", async () => {
    const unsaved = "Couldn't save the settings to /d/config.json: No space left on device (os error 28)";
    const bridge = firstRunBridge({ "sense-voice": "Active", "qwen-1.5b": "Active" })
      .fail("set_llm_polish_enabled", unsaved)
      .fail("set_context_aware_enabled", unsaved)
      .fail("set_onboarding_completed", unsaved);
    const onComplete = await mount(bridge);
    fireEvent.click(button(/Continue/));
    fireEvent.click(button(/Get started/));
    await settle();
    expect(bridge.callsOf("set_onboarding_completed")).toHaveLength(1);
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([`${unsaved}. The change holds until Quelvo quits.`]);
  });

  it("a model already active is not activated again", async () => {
    const bridge = firstRunBridge({ "sense-voice": "Active", "qwen-1.5b": "Ready" });
    await mount(bridge);
    fireEvent.click(button(/Continue/));
    fireEvent.click(button(/Get started/));
    await settle();
    expect(bridge.callsOf("activate_model").map((c) => c.args.modelId)).toEqual(["qwen-1.5b"]);
  });

  it.each([
    ["model-activate-error", (b: FakeBridge) => b.emit("model-activate-error", { model_id: "sense-voice", error: "bad file" }), "bad file"],
    ["an empty activation error", (b: FakeBridge) => b.emit("model-activate-error", { model_id: "sense-voice", error: "" }), "Failed to activate sense-voice"],
    ["a rejected activate_model", (b: FakeBridge) => void b.fail("activate_model", "Model not found"), "Model not found"],
    ["60 s without an event", () => {}, "Timed out while activating sense-voice"],
  ])("%s stops the sequence, toasts and gives Get started back; a new press activates again", async (_, fault, message) => {
    const bridge = firstRunBridge({ "sense-voice": "Ready", "qwen-1.5b": "Ready" });
    const onComplete = await mount(bridge);
    fireEvent.click(button(/Continue/));
    if (message === "Model not found") fault(bridge);
    fireEvent.click(button(/Get started/));
    await settle();
    if (message !== "Model not found") fault(bridge);
    await tick(message.startsWith("Timed out") ? 60_000 : 0);
    expect(toasts()).toEqual([`Failed to finish setup: ${message}`]);
    expect(finishing().textContent).toBe("Get started");
    expect(finishing().disabled).toBe(false);
    expect(bridge.callsOf("activate_model").map((c) => c.args.modelId)).toEqual(["sense-voice"]);
    expect(bridge.callsOf("set_llm_polish_enabled")).toEqual([]);
    expect(bridge.callsOf("set_onboarding_completed")).toEqual([]);
    expect(bridge.listenerCount("model-activated")).toBe(0);
    expect(onComplete).not.toHaveBeenCalled();
    bridge.answer("activate_model", null);
    fireEvent.click(button(/Get started/));
    await settle();
    expect(bridge.callsOf("activate_model").map((c) => c.args.modelId)).toEqual(["sense-voice", "sense-voice"]);
  });

  it("a failing setting stops before the later ones", async () => {
    const bridge = firstRunBridge({ "sense-voice": "Active", "qwen-1.5b": "Active" }).fail("set_context_aware_enabled", "read-only");
    const onComplete = await mount(bridge);
    fireEvent.click(button(/Continue/));
    fireEvent.click(button(/Get started/));
    await settle();
    expect(bridge.callsOf("set_llm_polish_enabled")).toHaveLength(1);
    expect(bridge.callsOf("set_onboarding_completed")).toEqual([]);
    expect(toasts()).toEqual(["Failed to finish setup: read-only"]);
    expect(onComplete).not.toHaveBeenCalled();
  });
});
