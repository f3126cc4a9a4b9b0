import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { deviceRowText, MicrophoneSelector } from "../src/components/MicrophoneSelector";
import { FakeBridge, leaveWindow, MIC_STATE } from "./fakeBridge";

const settle = () => act(async () => {});
const rows = () => screen.queryAllByRole("option").map((r) => r.textContent);
const open = () => fireEvent.click(document.querySelector(".mic-button")!);
const label = () => document.querySelector(".mic-button-label")!.textContent;

function switched(id: string) {
  return {
    ...MIC_STATE,
    devices: MIC_STATE.devices.map((d) => ({ ...d, is_selected: d.id === id })),
    selected_device_id: id,
    selected_device_label: MIC_STATE.devices.find((d) => d.id === id)!.name,
  };
}

async function mount(bridge = new FakeBridge().answer("get_microphone_selection_state", MIC_STATE).install()) {
  render(<MicrophoneSelector />);
  await settle();
  return bridge;
}

describe("MicrophoneSelector", () => {
  it.each([
    [{ name: "System default", detail: "Built-in" }, "System default (Built-in)"],
    [{ name: "System default", detail: null }, "System default"],
    [{ name: "USB Mic", detail: "Unavailable" }, "USB Mic (Unavailable)"],
    [{ name: "Built-in", detail: "Some detail" }, "Built-in"],
  ])("row of %j reads %s", (device, text) => {
    expect(deviceRowText({ id: "x", is_selected: false, is_available: true, ...device })).toBe(text);
  });

  it("lists the devices; the selected row closes the list and sends nothing; unavailable rows cannot be chosen", async () => {
    const bridge = await mount();
    expect(label()).toBe("System default (Built-in)");
    expect(screen.queryByRole("listbox")).toBeNull();
    open();
    expect(rows()).toEqual(["System default (Built-in)", "Built-in", "USB Mic (Unavailable)", "Headset"]);
    fireEvent.click(screen.getByText("USB Mic (Unavailable)"));
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.click(screen.getByRole("option", { name: "System default (Built-in)" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(bridge.callsOf("set_microphone_device")).toEqual([]);
  });

  it("switches, and a press outside while it runs closes the list without stopping the switch", async () => {
    const bridge = await mount();
    bridge.hold("set_microphone_device");
    open();
    fireEvent.click(screen.getByText("Headset"));
    expect(bridge.callsOf("set_microphone_device").map((c) => c.args)).toEqual([{ deviceId: "microphone::device::Headset" }]);
    expect(screen.getByText("Headset").closest(".mic-row")!.getAttribute("aria-disabled")).toBe("true");
    fireEvent.mouseDown(document.body);
    fireEvent.mouseUp(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    await act(async () => bridge.heldCalls("set_microphone_device")[0].resolve(switched("microphone::device::Headset")));
    expect(label()).toBe("Headset");
  });

  it("names the device in a tooltip only while the list is closed, and closes the list when the window loses the focus", async () => {
    await mount();
    const button = document.querySelector<HTMLElement>(".mic-button")!;
    expect(button.title).toBe("System default (Built-in)");
    open();
    expect(screen.getByRole("listbox")).toBeTruthy();
    expect(button.hasAttribute("title")).toBe(false);
    await leaveWindow();
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(button.title).toBe("System default (Built-in)");
  });

  it("from the keyboard: Down opens on the chosen device, the arrows pass over the unavailable one, Enter switches", async () => {
    const user = userEvent.setup();
    const bridge = await mount();
    bridge.hold("set_microphone_device");
    document.querySelector<HTMLButtonElement>(".mic-button")!.focus();
    await user.keyboard("{ArrowDown}");
    const list = screen.getByRole("listbox", { name: "Microphones" });
    expect(document.activeElement).toBe(list);
    const active = () => document.getElementById(list.getAttribute("aria-activedescendant")!)!.textContent;
    expect(active()).toBe("System default (Built-in)");
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(active()).toBe("Headset");
    await user.keyboard("{ArrowUp}");
    expect(active()).toBe("Built-in");
    await user.keyboard("u");
    expect(active()).toBe("Built-in"); // "USB Mic" cannot be chosen
    await user.keyboard("{End}{Enter}");
    expect(bridge.callsOf("set_microphone_device").map((c) => c.args)).toEqual([{ deviceId: "microphone::device::Headset" }]);
    await act(async () => bridge.heldCalls("set_microphone_device")[0].resolve(switched("microphone::device::Headset")));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(document.querySelector(".mic-button"));
  });

  it("a failed switch keeps the list open with its text and the old selection", async () => {
    const bridge = await mount();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("set_microphone_device", "Microphone device not found");
    open();
    fireEvent.click(screen.getByText("Built-in"));
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to switch microphone:", "Microphone device not found");
    expect(screen.getByText("Couldn't switch microphone")).toBeTruthy();
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("System default (Built-in)");
    expect(label()).toBe("System default (Built-in)");
  });

  it("a failed load reads System default with its text until the device event fills the list", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = await mount(new FakeBridge().fail("get_microphone_selection_state", "no audio").install());
    expect(error).toHaveBeenCalledWith("Failed to load microphone selection:", "no audio");
    expect(label()).toBe("System default");
    open();
    expect(rows()).toEqual([]);
    expect(screen.getByText("Unable to load microphones")).toBeTruthy();
    act(() => bridge.emit("microphone-device-changed", switched("microphone::device::Built-in")));
    expect(screen.queryByText("Unable to load microphones")).toBeNull();
    expect(rows()).toHaveLength(4);
    expect(label()).toBe("Built-in");
    expect(screen.getByRole("listbox")).toBeTruthy();
  });

  it("stops listening when removed", async () => {
    const bridge = new FakeBridge().answer("get_microphone_selection_state", MIC_STATE).install();
    const view = render(<MicrophoneSelector />);
    await settle();
    expect(bridge.listenerCount("microphone-device-changed")).toBe(1);
    view.unmount();
    await settle();
    expect(bridge.listenerCount("microphone-device-changed")).toBe(0);
  });
});
