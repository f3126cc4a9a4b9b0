import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { InstructionsTab } from "../src/views/InstructionsTab";
import { FakeBridge } from "./fakeBridge";

const settle = () => act(async () => {});
const editor = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const save = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));
const type = (text: string) => fireEvent.change(editor(), { target: { value: text } });

const PROMPTS = {
  transcribe_prompt: "Polish this.",
  translate_prompt: "Translate this.",
  ask_prompt: "Answer this.",
  default_transcribe_prompt: "Polish this.",
  default_translate_prompt: "Default translate.",
  default_ask_prompt: "Default ask.",
};

function promptBridge(polish = true) {
  return new FakeBridge()
    .answer("get_prompt_settings", PROMPTS)
    .answer("get_context_aware_enabled", false)
    .answer("get_llm_polish_enabled", polish);
}

async function mount(bridge: FakeBridge) {
  bridge.install();
  vi.spyOn(console, "error").mockImplementation(() => {});
  const onNavigate = vi.fn();
  const view = render(<InstructionsTab onNavigate={onNavigate} />);
  await settle();
  return { onNavigate, view };
}

describe("InstructionsTab", () => {
  afterEach(() => vi.useRealTimers());

  it("shows nothing until the prompts arrive, then the switch, the tabs and the Dictation editor", async () => {
    const bridge = promptBridge().hold("get_prompt_settings").install();
    render(<InstructionsTab onNavigate={() => {}} />);
    await settle();
    expect(bridge.commands()).toEqual(["get_prompt_settings", "get_context_aware_enabled", "get_llm_polish_enabled"]);
    expect(document.querySelector(".instructions-tab")!.childElementCount).toBe(0);
    await act(async () => bridge.heldCalls("get_prompt_settings")[0].resolve(PROMPTS));
    expect(screen.getByRole("switch", { name: "App adjustments" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Dictation", "Translate", "Ask"]);
    expect(screen.getByText("Dictation prompt")).toBeTruthy();
    expect(editor().value).toBe("Polish this.");
    expect(save().disabled).toBe(true);
  });

  it.each([
    ["blanks around the stored text", "\n  Polish this.  \n", true],
    ["a real change", "Polish this well.", false],
  ])("an edit with %s leaves Save disabled: %s", async (_, text, disabled) => {
    await mount(promptBridge());
    type(text);
    expect(save().disabled).toBe(disabled);
  });

  it("Reset to default puts the built-in text in the editor without storing it", async () => {
    const bridge = promptBridge();
    await mount(bridge);
    // The stored Dictation prompt equals its built-in text: nothing changes.
    fireEvent.click(screen.getByRole("button", { name: /Reset to default/ }));
    expect(save().disabled).toBe(true);
    tab("Translate");
    fireEvent.click(screen.getByRole("button", { name: /Reset to default/ }));
    expect(editor().value).toBe("Default translate.");
    expect(save().disabled).toBe(false);
    expect(bridge.callsOf("set_prompt_for_mode")).toEqual([]);
  });

  it("Save stores the text as typed, shows Saved for 2000 ms on its own tab only, and disables again", async () => {
    vi.useFakeTimers();
    const bridge = promptBridge();
    await mount(bridge);
    tab("Translate");
    type("");
    fireEvent.click(save());
    await settle();
    expect(bridge.callsOf("set_prompt_for_mode").map((c) => c.args)).toEqual([{ mode: "translate", prompt: "" }]);
    expect(screen.getByText("Saved")).toBeTruthy();
    expect(save().disabled).toBe(true);
    tab("Ask");
    expect(screen.queryByText("Saved")).toBeNull();
    tab("Translate");
    expect(screen.getByText("Saved")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.queryByText("Saved")).toBeNull();
  });

  it("a failed save keeps Save enabled and shows no Saved mark", async () => {
    const bridge = promptBridge().fail("set_prompt_for_mode", "Invalid prompt mode");
    await mount(bridge);
    type("Something else.");
    fireEvent.click(save());
    await settle();
    expect(screen.queryByText("Saved")).toBeNull();
    expect(save().disabled).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Failed to save transcribe prompt:", "Invalid prompt mode");
  });

  const UNSAVED = "Couldn't save the settings to /data/config.json: Read-only file system (os error 30)";
  it.each([
    ["refused", "invalid args `prompt` for command `set_prompt_for_mode`: the text is 70000 bytes long; at most 65536 bytes are taken",
      "Couldn't save this prompt: invalid args `prompt` for command `set_prompt_for_mode`: the text is 70000 bytes long; at most 65536 bytes are taken", false],
    ["taken but not saved", UNSAVED, `${UNSAVED}. The change holds until Quelvo quits.`, true],
  ])("a prompt save that is %s says so beside Save", async (_name, failure, shown, inUse) => {
    const bridge = promptBridge().fail("set_prompt_for_mode", failure);
    await mount(bridge);
    type("Something else.");
    fireEvent.click(save());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    // A prompt the program uses is no longer an unsaved edit; a refused one still is.
    expect(save().disabled).toBe(inUse);
  });

  it("an app-adjustments change that cannot be saved holds, and the row says so", async () => {
    const bridge = promptBridge().fail("set_context_aware_enabled", UNSAVED);
    await mount(bridge);
    fireEvent.click(screen.getByRole("switch"));
    await settle();
    expect(screen.getByRole("switch", { name: "App adjustments" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("alert").textContent).toBe(`${UNSAVED}. The change holds until Quelvo quits.`);
  });

  it("edits of each mode survive switching tabs, not leaving the view", async () => {
    const bridge = promptBridge();
    const { view } = await mount(bridge);
    type("Edited dictation.");
    tab("Ask");
    expect(editor().value).toBe("Answer this.");
    tab("Dictation");
    expect(editor().value).toBe("Edited dictation.");
    view.unmount();
    await mount(bridge);
    expect(editor().value).toBe("Polish this.");
  });

  it("with polish off only the Dictation tab shows the notice, whose button opens General", async () => {
    const { onNavigate } = await mount(promptBridge(false));
    expect(screen.getByText("Polish dictation is off")).toBeTruthy();
    expect(screen.getByText("Turn it on to use the Dictation prompt.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Go to settings/ }));
    expect(onNavigate).toHaveBeenCalledWith("general");
    tab("Translate");
    expect(screen.queryByText("Polish dictation is off")).toBeNull();
  });

  it("the switch flips at once and back when its set fails; a failed read leaves it on", async () => {
    const bridge = promptBridge();
    await mount(bridge);
    const sw = () => screen.getByRole("switch", { name: "App adjustments" }).getAttribute("aria-checked");
    fireEvent.click(screen.getByRole("switch"));
    expect(sw()).toBe("true");
    expect(bridge.callsOf("set_context_aware_enabled").map((c) => c.args)).toEqual([{ enabled: true }]);
    bridge.fail("set_context_aware_enabled", "read-only");
    fireEvent.click(screen.getByRole("switch"));
    expect(sw()).toBe("false");
    await settle();
    expect(sw()).toBe("true");
  });

  it("failed reads of the two settings leave the switch on and show no notice", async () => {
    const { view } = await mount(promptBridge(false).fail("get_context_aware_enabled", "x").fail("get_llm_polish_enabled", "y"));
    expect(screen.getByRole("switch", { name: "App adjustments" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByText("Polish dictation is off")).toBeNull();
    view.unmount();
  });
});
