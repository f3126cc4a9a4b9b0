import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { ModelsTab, SERVER_POLL_MS, formatSize } from "../src/views/ModelsTab";
import { ToastCenter } from "../src/components/Toasts";
import { FakeBridge, catalogue } from "./fakeBridge";

const settle = () => act(async () => {});
const card = (id: string) => screen.getByTestId(`model-${id}`);
const buttons = (id: string) =>
  within(card(id))
    .queryAllByRole("button")
    .map((b) => b.getAttribute("aria-label") ?? b.textContent);
const toasts = () => screen.queryAllByRole("alert").map((t) => t.textContent);

async function mount(bridge: FakeBridge) {
  bridge.install();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  render(
    <>
      <ModelsTab />
      <ToastCenter />
    </>,
  );
  await settle();
  return bridge;
}

const listBridge = (statuses: Record<string, string> = {}) => new FakeBridge().answer("get_models", () => catalogue(statuses));

describe("ModelsTab loading", () => {
  it("shows only a spinner until the first list, then refreshes between two get_models and registers five listeners", async () => {
    const bridge = new FakeBridge().hold("get_models").install();
    render(<ModelsTab />);
    await settle();
    expect(screen.getByTestId("models-loading")).toBeTruthy();
    expect(screen.queryByRole("tablist")).toBeNull();
    await act(async () => bridge.heldCalls("get_models")[0].resolve(catalogue()));
    expect(screen.queryByTestId("models-loading")).toBeNull();
    expect(bridge.commands().filter((c) => c !== "get_llm_server_status")).toEqual(["get_models", "refresh_models", "get_models"]);
    await act(async () => bridge.heldCalls("get_models")[1].resolve(catalogue({ "sense-voice": "Active" })));
    expect(within(card("sense-voice")).getByText("In use")).toBeTruthy();
    expect([...bridge.listened].sort()).toEqual(
      ["download-complete", "download-error", "download-progress", "model-activate-error", "model-activated"],
    );
  });

  it("keeps the first list when the refresh fails, and ends the spinner with empty lists when get_models fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = listBridge().fail("refresh_models", "offline");
    await mount(bridge);
    expect(warn).toHaveBeenCalledWith("Failed to refresh models from remote, using cached list:", "offline");
    expect(bridge.commands().filter((c) => c !== "get_llm_server_status")).toEqual(["get_models", "refresh_models"]);
    expect(card("sense-voice")).toBeTruthy();

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount(new FakeBridge().fail("get_models", "no catalogue"));
    expect(error).toHaveBeenCalledWith("Failed to load models:", "no catalogue");
    expect(screen.queryByTestId("models-loading")).toBeNull();
  });

  it("lists each category under its sub-tab, with sizes, ratings and the labels of its kind", async () => {
    await mount(listBridge());
    const panels = screen.getAllByRole("tabpanel", { hidden: true });
    expect(panels.map((p) => [p.getAttribute("aria-label"), p.hidden])).toEqual([
      ["Speech recognition", false],
      ["Text polish (LLM)", true],
    ]);
    expect(within(panels[0]).queryAllByTestId(/^model-/).map((c) => c.dataset.testid)).toEqual(["model-sense-voice", "model-whisper-large"]);
    expect(card("sense-voice").textContent).toContain("Accuracy");
    expect(card("qwen-1.5b").textContent).toContain("Quality");
    expect(card("whisper-large").textContent).toContain("1.5 GB");
    fireEvent.click(screen.getByRole("tab", { name: /Text polish/ }));
    expect(panels[1].hidden).toBe(false);
  });

  it.each([
    [999, "999 MB"],
    [1000, "1.0 GB"],
    [800, "800 MB"],
    [1500, "1.5 GB"],
  ])("size %i reads %s", (mb, text) => expect(formatSize(mb)).toBe(text));
});

describe("ModelsTab cards", () => {
  it.each([
    ["NotDownloaded", ["Download"], ""],
    ["Downloading", ["Cancel"], ""],
    ["Ready", ["Delete model", "Use this"], ""],
    ["Active", ["Delete model"], "In use"],
    ["Retained", ["Delete model"], " This local copy is no longer available in the online catalog."],
    ["ActiveRetained", ["Delete model"], "In use"],
  ])("status %s offers %j", async (status, offered, text) => {
    await mount(listBridge({ "whisper-large": status }));
    expect(buttons("whisper-large")).toEqual(offered);
    expect(card("whisper-large").textContent).toContain(text);
  });

  it("a download shows Cancel and 0.0% at once, then follows progress; speech models extract from 99 %, language models never", async () => {
    const bridge = await mount(listBridge());
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Download" }));
    expect(bridge.callsOf("download_model").map((c) => c.args)).toEqual([{ modelId: "sense-voice" }]);
    expect(buttons("sense-voice")).toEqual(["Cancel"]);
    expect(card("sense-voice").textContent).toContain("Downloading...0.0%");
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 42, total: 100, percent: 42 }));
    expect(card("sense-voice").textContent).toContain("Downloading...42.0%");
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 99, total: 100, percent: 99 }));
    expect(card("sense-voice").textContent).toContain("Extracting...99.0%");
    act(() => bridge.emit("download-progress", { model_id: "qwen-1.5b", downloaded: 995, total: 1000, percent: 99.5 }));
    expect(card("qwen-1.5b").textContent).toContain("Downloading...99.5%");
  });

  it("a failed download_model toasts, drops the progress and reloads", async () => {
    const bridge = await mount(listBridge().fail("download_model", "disk full"));
    const loads = bridge.callsOf("get_models").length;
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Download" }));
    await settle();
    expect(toasts()).toEqual(["Download failed: disk full"]);
    expect(buttons("sense-voice")).toEqual(["Download"]);
    expect(bridge.callsOf("get_models")).toHaveLength(loads + 1);
  });

  it("a repeated request for a download that runs keeps the card downloading and shows no toast", async () => {
    const bridge = await mount(listBridge({ "sense-voice": "Downloading" }));
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 30, total: 100, percent: 30 }));
    const loads = bridge.callsOf("get_models").length;
    act(() => bridge.emit("download-error", { model_id: "sense-voice", error: "Download already in progress" }));
    await settle();
    expect(toasts()).toEqual([]);
    expect(buttons("sense-voice")).toEqual(["Cancel"]);
    expect(card("sense-voice").textContent).toContain("Downloading...30.0%");
    expect(bridge.callsOf("get_models")).toHaveLength(loads);
  });

  it("download-error toasts with the error, or Unknown error, drops the progress and reloads; a cancel is information", async () => {
    const bridge = await mount(listBridge());
    const loads = bridge.callsOf("get_models").length;
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Download" }));
    act(() => bridge.emit("download-error", { model_id: "sense-voice", error: "Download cancelled" }));
    act(() => bridge.emit("download-error", { model_id: "qwen-1.5b", error: "" }));
    await settle();
    expect(toasts()).toEqual(["Download failed: Unknown error"]);
    expect(screen.queryAllByRole("status").map((t) => t.textContent)).toEqual(["Download cancelled."]);
    expect(buttons("sense-voice")).toEqual(["Download"]);
    expect(bridge.callsOf("get_models")).toHaveLength(loads + 2);
  });

  it("a toast names the failure once where the native error already begins with the toast's words", async () => {
    const bridge = await mount(listBridge().fail("download_model", "Download failed: Couldn't connect to server"));
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Download" }));
    await settle();
    act(() => bridge.emit("download-error", { model_id: "qwen-1.5b", error: "Download failed: Write error" }));
    act(() => bridge.emit("model-activate-error", { model_id: "qwen-1.5b", error: "Failed to load model: no file" }));
    // A model that loaded but whose choice could not be saved is not told as a failed load.
    const unsaved = "Couldn't save the settings to /d/config.json: No space left on device (os error 28)";
    act(() => bridge.emit("model-activate-error", { model_id: "qwen-1.5b", error: unsaved }));
    expect(toasts()).toEqual([
      "Download failed: Couldn't connect to server",
      "Download failed: Write error",
      "Failed to load model: no file",
      `${unsaved}. The change holds until Quelvo quits.`,
    ]);
  });

  it("a refused cancel_download is only logged: the card keeps its progress and the list is not reloaded", async () => {
    const bridge = await mount(listBridge().fail("cancel_download", "No active download"));
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Download" }));
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 30, total: 100, percent: 30 }));
    const loads = bridge.callsOf("get_models").length;
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Cancel" }));
    await settle();
    expect(console.error).toHaveBeenCalledWith("Cancel failed:", "No active download");
    expect(buttons("sense-voice")).toEqual(["Cancel"]);
    expect(card("sense-voice").textContent).toContain("Downloading...30.0%");
    expect(bridge.callsOf("get_models")).toHaveLength(loads);
    expect(toasts()).toEqual([]);
  });

  it("Cancel invokes cancel_download, drops the progress at once and reloads", async () => {
    const bridge = await mount(listBridge());
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Download" }));
    const loads = bridge.callsOf("get_models").length;
    fireEvent.click(within(card("sense-voice")).getByRole("button", { name: "Cancel" }));
    await settle();
    expect(bridge.callsOf("cancel_download").map((c) => c.args)).toEqual([{ modelId: "sense-voice" }]);
    expect(buttons("sense-voice")).toEqual(["Download"]);
    expect(bridge.callsOf("get_models")).toHaveLength(loads + 1);
  });
});

describe("ModelsTab and the LLM server", () => {
  afterEach(() => vi.useRealTimers());

  const CORRUPT = "Model file is corrupted or incomplete. Please delete and re-download.";
  const server = (fields: Record<string, unknown>) => ({ error: null, failed: false, model_id: "qwen-1.5b", port: 4100, running: false, ...fields });
  const headerOf = (id: string) => within(card(id)).queryByText(/In use|Failed to load/)?.textContent ?? null;
  const failureOf = (id: string) => within(card(id)).queryByTestId("model-failure")?.textContent ?? null;
  const showLanguageModels = () => fireEvent.click(screen.getByRole("tab", { name: /Text polish/ }));

  it.each([
    ["loading", server({}), "In use", null],
    ["running", server({ running: true }), "In use", null],
    ["failed with its reason", server({ failed: true, error: CORRUPT }), "Failed to load", CORRUPT],
    ["failed without a reason", server({ failed: true }), "Failed to load", "The language model could not be started."],
    ["failed for another model", server({ failed: true, error: CORRUPT, model_id: "other" }), "In use", null],
  ])("the active language model's card while the server is %s", async (_, status, header, failure) => {
    await mount(listBridge({ "qwen-1.5b": "Active" }).answer("get_llm_server_status", status));
    showLanguageModels();
    expect(headerOf("qwen-1.5b")).toBe(header);
    expect(failureOf("qwen-1.5b")).toBe(failure);
    // Delete stays in reach on a card that failed: it is drawn without the pointer over the card.
    expect(card("qwen-1.5b").classList.contains("failed")).toBe(failure !== null);
    expect(within(card("qwen-1.5b")).getByRole("button", { name: "Delete model" })).toBeTruthy();
  });

  it("a server that fails after the activation turns the card while the view is shown, and a recovery turns it back", async () => {
    vi.useFakeTimers();
    let status = server({});
    const bridge = await mount(listBridge({ "qwen-1.5b": "Active" }).answer("get_llm_server_status", () => status));
    showLanguageModels();
    expect(headerOf("qwen-1.5b")).toBe("In use");
    status = server({ failed: true, error: CORRUPT });
    await act(() => vi.advanceTimersByTimeAsync(SERVER_POLL_MS));
    expect(headerOf("qwen-1.5b")).toBe("Failed to load");
    expect(failureOf("qwen-1.5b")).toBe(CORRUPT);
    // The delete goes to the failed model, through the confirmation.
    fireEvent.click(within(card("qwen-1.5b")).getByRole("button", { name: "Delete model" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await settle();
    expect(bridge.callsOf("delete_model").map((c) => c.args)).toEqual([{ modelId: "qwen-1.5b" }]);
    status = server({ running: true });
    await act(() => vi.advanceTimersByTimeAsync(SERVER_POLL_MS));
    expect(headerOf("qwen-1.5b")).toBe("In use");
    expect(failureOf("qwen-1.5b")).toBeNull();
  });
});

describe("ModelsTab activation", () => {
  afterEach(() => vi.useRealTimers());

  it("a completed download activates the model; the card spins on a disabled Use this, then shows In use", async () => {
    vi.useFakeTimers();
    const statuses: Record<string, string> = { "sense-voice": "Downloading" };
    const bridge = await mount(new FakeBridge().answer("get_models", () => catalogue(statuses)));
    act(() => bridge.emit("download-progress", { model_id: "sense-voice", downloaded: 5, total: 10, percent: 50 }));
    act(() => bridge.emit("download-progress", { model_id: "qwen-1.5b", downloaded: 5, total: 10, percent: 50 }));
    statuses["sense-voice"] = "Ready";
    act(() => bridge.emit("download-complete", "sense-voice"));
    await settle();
    expect(bridge.callsOf("activate_model").map((c) => c.args)).toEqual([{ modelId: "sense-voice" }]);
    const use = within(card("sense-voice")).getByRole("button", { name: "Use this" }) as HTMLButtonElement;
    expect(use.disabled).toBe(true);
    expect(use.querySelector(".spin")).toBeTruthy();
    // Every progress section goes one second later; a running download comes back with its next event.
    expect(card("qwen-1.5b").textContent).toContain("50.0%");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(card("qwen-1.5b").textContent).not.toContain("50.0%");
    statuses["sense-voice"] = "Active";
    act(() => bridge.emit("model-activated", { category: "Stt", model_id: "sense-voice" }));
    await settle();
    expect(within(card("sense-voice")).getByText("In use")).toBeTruthy();
  });

  it("each completion drops the progress one second after itself: a later completion does not postpone an earlier one's", async () => {
    vi.useFakeTimers();
    const bridge = await mount(listBridge());
    act(() => bridge.emit("download-complete", "whisper-large"));
    await act(() => vi.advanceTimersByTimeAsync(500));
    act(() => bridge.emit("download-progress", { model_id: "qwen-1.5b", downloaded: 5, total: 10, percent: 50 }));
    act(() => bridge.emit("download-complete", "sense-voice"));
    await settle();
    expect(card("qwen-1.5b").textContent).toContain("50.0%");
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(card("qwen-1.5b").textContent).not.toContain("50.0%");
    // The second completion's own timer still runs, and clears what came after the first.
    act(() => bridge.emit("download-progress", { model_id: "qwen-1.5b", downloaded: 6, total: 10, percent: 60 }));
    expect(card("qwen-1.5b").textContent).toContain("60.0%");
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(card("qwen-1.5b").textContent).not.toContain("60.0%");
  });

  it("an empty download-complete reloads and activates nothing", async () => {
    const bridge = await mount(listBridge());
    const loads = bridge.callsOf("get_models").length;
    act(() => bridge.emit("download-complete", ""));
    await settle();
    expect(bridge.callsOf("activate_model")).toEqual([]);
    expect(bridge.callsOf("get_models")).toHaveLength(loads + 1);
  });

  it("Use this spins until model-activate-error, which toasts; a failed activate_model only ends the spinner", async () => {
    const bridge = await mount(listBridge());
    fireEvent.click(within(card("whisper-large")).getByRole("button", { name: "Use this" }));
    expect((within(card("whisper-large")).getByRole("button", { name: "Use this" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => bridge.emit("model-activate-error", { model_id: "whisper-large", error: "bad model" }));
    await settle();
    expect(toasts()).toEqual(["Failed to load model: bad model"]);
    expect((within(card("whisper-large")).getByRole("button", { name: "Use this" }) as HTMLButtonElement).disabled).toBe(false);

    bridge.fail("activate_model", "Model not found");
    fireEvent.click(within(card("whisper-large")).getByRole("button", { name: "Use this" }));
    await settle();
    expect((within(card("whisper-large")).getByRole("button", { name: "Use this" }) as HTMLButtonElement).disabled).toBe(false);
    expect(toasts()).toEqual(["Failed to load model: bad model"]);
  });

  it("Escape closes the delete confirmation and gives the focus back to the card's delete button", async () => {
    const bridge = await mount(listBridge({ "whisper-large": "Ready" }));
    const deleteButton = within(card("whisper-large")).getByRole("button", { name: "Delete model" });
    fireEvent.click(deleteButton);
    const dialog = screen.getByRole("dialog", { name: "Delete model" });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Cancel" }));
    fireEvent.keyDown(document.activeElement as Element, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(deleteButton);
    expect(bridge.callsOf("delete_model")).toEqual([]);
    // Other keys leave it open.
    fireEvent.click(deleteButton);
    fireEvent.keyDown(document.activeElement as Element, { key: "Enter" });
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("delete asks first; Delete removes and reloads, Cancel does nothing", async () => {
    const bridge = await mount(listBridge({ "whisper-large": "Active" }));
    fireEvent.click(within(card("whisper-large")).getByRole("button", { name: "Delete model" }));
    const dialog = screen.getByRole("dialog", { name: "Delete model" });
    expect(dialog.textContent).toContain(
      'Are you sure you want to delete "Whisper Large"? If it is currently in use, Quelvo will stop using it first. You\'ll need to download it again to use it.',
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("delete_model")).toEqual([]);
    fireEvent.click(within(card("whisper-large")).getByRole("button", { name: "Delete model" }));
    const loads = bridge.callsOf("get_models").length;
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await settle();
    expect(bridge.callsOf("delete_model").map((c) => c.args)).toEqual([{ modelId: "whisper-large" }]);
    expect(bridge.callsOf("get_models")).toHaveLength(loads + 1);
  });

  it("a kept partial download can be deleted from its card; a refused delete is logged and the list stays", async () => {
    const partial = (extra: Record<string, unknown>) =>
      catalogue().map((m) => (m.id === "whisper-large" ? { ...m, status: "NotDownloaded", ...extra } : m));
    const bridge = await mount(new FakeBridge().answer("get_models", () => partial({ partial_bytes: 20_000_000 })));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(buttons("whisper-large")).toEqual(["Delete partial download", "Download"]);
    const loads = bridge.callsOf("get_models").length;
    bridge.fail("delete_model", "A model is loading. Try again when it has finished.");
    fireEvent.click(within(card("whisper-large")).getByRole("button", { name: "Delete partial download" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await settle();
    expect(bridge.callsOf("delete_model").map((c) => c.args)).toEqual([{ modelId: "whisper-large" }]);
    expect(error).toHaveBeenCalledWith("Delete failed:", "A model is loading. Try again when it has finished.");
    expect(toasts()).toEqual([]);
    expect(bridge.callsOf("get_models")).toHaveLength(loads);
  });
});
