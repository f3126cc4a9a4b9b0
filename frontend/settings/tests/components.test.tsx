import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { OptionDropdown, opensUpward } from "../src/components/OptionDropdown";
import { showToast, ToastCenter } from "../src/components/Toasts";
import { StarRating } from "../src/components/StarRating";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { LlmStatusBadge } from "../src/components/LlmStatusBadge";
import { TabBar } from "../src/components/TabBar";
import { SettingsRow, ToggleSwitch } from "../src/components/Settings";
import { TARGET_LANGUAGE_OPTIONS } from "../src/views/GeneralTab";
import { FakeBridge, leaveWindow } from "./fakeBridge";

const rect = (top: number, bottom: number) => ({ top, bottom, left: 0, right: 100, width: 100, height: bottom - top }) as DOMRect;

describe("OptionDropdown", () => {
  it.each([
    // options, button top, button bottom, window height, upward
    [9, 400, 430, 630, true], // 200 below < 328 needed, 400 above
    [9, 150, 180, 380, false], // 200 below, only 150 above
    [9, 100, 130, 500, false], // 370 below fits 328
    [3, 300, 330, 500, false], // needs 3 * 54 + 8 = 170, 170 below fits
    [3, 300, 330, 499, true], // 169 below, 300 above
    [2, 50, 80, 160, false], // 80 below, 50 above: stays down
  ])("%i options, button %i-%i in a %i px window: upward %s", (count, top, bottom, height, upward) => {
    expect(opensUpward(rect(top, bottom), count, height)).toBe(upward);
  });

  it("measures the button each time it opens", () => {
    const onChange = vi.fn();
    render(<OptionDropdown value="German" options={TARGET_LANGUAGE_OPTIONS} onChange={onChange} />);
    const button = screen.getByRole("button", { name: "German" });
    const measure = vi.spyOn(button, "getBoundingClientRect");
    Object.defineProperty(window, "innerHeight", { value: 630, configurable: true });
    measure.mockReturnValue(rect(400, 430));
    fireEvent.click(button);
    expect(screen.getByRole("listbox").dataset.direction).toBe("up");
    fireEvent.click(button);
    measure.mockReturnValue(rect(150, 180));
    Object.defineProperty(window, "innerHeight", { value: 380, configurable: true });
    fireEvent.click(button);
    expect(screen.getByRole("listbox").dataset.direction).toBe("down");
  });

  it("reports the chosen option, also the one already chosen, and closes", () => {
    const onChange = vi.fn();
    render(<OptionDropdown value="German" options={TARGET_LANGUAGE_OPTIONS} onChange={onChange} />);
    fireEvent.click(screen.getByRole("button", { name: "German" }));
    const chosen = screen.getByRole("option", { selected: true });
    expect(chosen.textContent).toContain("Deutsch");
    fireEvent.click(chosen);
    expect(onChange).toHaveBeenLastCalledWith("German");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "German" }));
    fireEvent.click(screen.getByText("日本語"));
    expect(onChange).toHaveBeenLastCalledWith("Japanese");
  });

  it("closes when the window loses the focus, not when the focus moves inside the page", async () => {
    render(<OptionDropdown value="German" options={TARGET_LANGUAGE_OPTIONS} onChange={() => {}} />);
    const button = screen.getByRole("button", { name: "German" });
    fireEvent.click(button);
    act(() => button.focus());
    expect(screen.getByRole("listbox")).toBeTruthy();
    await leaveWindow();
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    expect(screen.getByRole("listbox")).toBeTruthy();
  });

  it("falls back to the first option and closes on a press outside", () => {
    render(<OptionDropdown value="Klingon" options={TARGET_LANGUAGE_OPTIONS} onChange={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "English (US)" }));
    expect(screen.getByRole("option", { selected: true }).textContent).toContain("English (US)");
    fireEvent.mouseDown(document.body);
    fireEvent.mouseUp(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  const activeText = () => {
    const list = screen.getByRole("listbox");
    return document.getElementById(list.getAttribute("aria-activedescendant") ?? "")?.textContent;
  };

  it.each([
    // keys after Down opened the list on the chosen German, the active option then
    ["{ArrowDown}", "Português (Brasil)Portuguese (Brazil)"],
    ["{ArrowDown}{ArrowDown}", "Português (Brasil)Portuguese (Brazil)"], // stops at the end
    ["{ArrowUp}", "FrançaisFrench"],
    ["{Home}", "English (US)English (US)"],
    ["{End}", "Português (Brasil)Portuguese (Brazil)"],
    ["j", "日本語Japanese"],
    ["sp", "EspañolSpanish"],
    ["{Home}tt", "繁體中文Traditional Chinese"], // a repeated letter goes on to the next match
  ])("from the keyboard: %s moves to %s, Enter chooses it and gives the focus back", async (keys, active) => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<OptionDropdown value="German" options={TARGET_LANGUAGE_OPTIONS} onChange={onChange} label="Translate target" />);
    const button = screen.getByRole("button", { name: "German" });
    button.focus();
    await user.keyboard("{ArrowDown}");
    expect(screen.getByRole("listbox", { name: "Translate target" })).toBe(document.activeElement);
    expect(activeText()).toBe("DeutschGerman");
    await user.keyboard(keys);
    expect(activeText()).toBe(active);
    await user.keyboard("{Enter}");
    expect(screen.queryByRole("listbox")).toBeNull();
    const chosen = TARGET_LANGUAGE_OPTIONS.find((o) => active === o.label + o.englishLabel)!;
    expect(onChange).toHaveBeenCalledExactlyOnceWith(chosen.value);
    expect(document.activeElement).toBe(button);
  });

  it("Escape and Tab close the list without a choice", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<OptionDropdown value="German" options={TARGET_LANGUAGE_OPTIONS} onChange={onChange} />);
    const button = screen.getByRole("button", { name: "German" });
    button.focus();
    await user.keyboard("{ArrowDown}{ArrowDown}{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(button);
    await user.click(button);
    expect(screen.getByRole("listbox")).toBe(document.activeElement);
    await user.keyboard("{ArrowDown}{Tab}");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("a press on a control under the open list only closes the list; the next press reaches it", async () => {
    const user = userEvent.setup();
    const below = vi.fn();
    render(
      <>
        <OptionDropdown value="German" options={TARGET_LANGUAGE_OPTIONS} onChange={() => {}} />
        <button type="button" onMouseDown={() => below("down")} onClick={() => below("click")}>
          Record
        </button>
      </>,
    );
    await user.click(screen.getByRole("button", { name: "German" }));
    await user.click(screen.getByRole("button", { name: "Record" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(below).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Record" }));
    expect(below.mock.calls).toEqual([["down"], ["click"]]);
  });
});

describe("toasts", () => {
  afterEach(() => vi.useRealTimers());

  const messages = () => [...document.querySelectorAll(".toast-message")].map((m) => m.textContent);
  const leaving = () => [...document.querySelectorAll(".toast.leaving .toast-message")].map((m) => m.textContent);

  it("each toast leaves 3000 ms after it was drawn and is removed 180 ms later", () => {
    vi.useFakeTimers();
    render(<ToastCenter />);
    act(() => showToast("error", "first"));
    act(() => vi.advanceTimersByTime(1000));
    act(() => showToast("success", "second"));
    expect(messages()).toEqual(["first", "second"]);
    act(() => vi.advanceTimersByTime(1999));
    expect(leaving()).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(leaving()).toEqual(["first"]);
    act(() => vi.advanceTimersByTime(180));
    expect(messages()).toEqual(["second"]);
    act(() => vi.advanceTimersByTime(819));
    expect(leaving()).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(leaving()).toEqual(["second"]);
    act(() => vi.advanceTimersByTime(180));
    expect(messages()).toEqual([]);
  });

  it("closing a toast starts its leave at once and does not shorten the others", () => {
    vi.useFakeTimers();
    render(<ToastCenter />);
    act(() => showToast("info", "first"));
    act(() => vi.advanceTimersByTime(1000));
    act(() => showToast("info", "second"));
    fireEvent.click(screen.getAllByRole("button", { name: "Close" })[0]);
    expect(leaving()).toEqual(["first"]);
    act(() => vi.advanceTimersByTime(180));
    expect(messages()).toEqual(["second"]);
    act(() => vi.advanceTimersByTime(2819));
    expect(messages()).toEqual(["second"]);
    expect(leaving()).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(leaving()).toEqual(["second"]);
  });

  it("enters on the next animation frame, with an icon by type", () => {
    vi.useFakeTimers();
    render(<ToastCenter />);
    act(() => showToast("error", "bad"));
    expect(document.querySelector(".toast")!.className).toContain("entering");
    expect(screen.getByRole("alert").textContent).toContain("bad");
    act(() => vi.advanceTimersByTime(20));
    expect(document.querySelector(".toast")!.className).toContain("shown");
  });

  it("without a mounted host a toast is dropped", () => {
    const view = render(<ToastCenter />);
    view.unmount();
    showToast("error", "lost");
    render(<ToastCenter />);
    expect(messages()).toEqual([]);
  });
});

describe("small components", () => {
  it.each([
    [0, 0],
    [3, 3],
    [5, 5],
  ])("StarRating %i of 5 fills %i bars", (count, filled) => {
    render(<StarRating count={count} />);
    expect(screen.getByRole("img", { name: `${count} out of 5` }).querySelectorAll(".filled")).toHaveLength(filled);
    expect(document.querySelectorAll(".star-bar")).toHaveLength(5);
  });

  it("ConfirmDialog cancels on the scrim and Cancel, confirms on its button, ignores the box", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    const { rerender } = render(
      <ConfirmDialog open={false} title="Delete model" message="Sure?" confirmLabel="Delete" onConfirm={onConfirm} onCancel={onCancel} />,
    );
    expect(screen.queryByRole("dialog")).toBeNull();
    rerender(<ConfirmDialog open title="Delete model" message="Sure?" confirmLabel="Delete" onConfirm={onConfirm} onCancel={onCancel} />);
    fireEvent.click(screen.getByText("Sure?"));
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("confirm-scrim"));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog", { name: "Delete model" })).toBeTruthy();
  });

  it("ConfirmDialog dims the shell's window buttons while any dialog is open", () => {
    const bridge = new FakeBridge().install();
    const dialog = (open: boolean, title: string) => (
      <ConfirmDialog open={open} title={title} message="Sure?" confirmLabel="Delete" onConfirm={() => {}} onCancel={() => {}} />
    );
    const both = (a: boolean, b: boolean) => (
      <>
        {dialog(a, "A")}
        {dialog(b, "B")}
      </>
    );
    const dimming = () => bridge.callsOf("window|set_buttons_dimmed").map((c) => c.args.dimmed);
    const { rerender, unmount } = render(both(false, false));
    expect(dimming()).toEqual([]);
    rerender(both(true, false));
    rerender(both(true, true));
    rerender(both(false, true));
    expect(dimming()).toEqual([true]);
    rerender(both(false, false));
    expect(dimming()).toEqual([true, false]);
    rerender(both(true, false));
    unmount();
    expect(dimming()).toEqual([true, false, true, false]);
  });

  it.each([
    [{ show: true, failed: true, loading: true, activeModel: "qwen" }, "LLM failed", "failed", "LLM failed \u2014 qwen"],
    [
      { show: true, failed: true, loading: false, activeModel: "qwen", error: "Model file is corrupted or incomplete." },
      "LLM failed",
      "failed",
      "LLM failed \u2014 qwen: Model file is corrupted or incomplete.",
    ],
    [{ show: true, failed: true, loading: false, activeModel: null, error: "No binary" }, "LLM failed", "failed", "LLM failed: No binary"],
    // Only a failure has a reason to give.
    [{ show: true, failed: false, loading: true, activeModel: "qwen", error: "stale" }, "Loading model", "warning", "Loading model \u2014 qwen"],
    [{ show: true, failed: false, loading: true, activeModel: "qwen" }, "Loading model", "warning", "Loading model \u2014 qwen"],
    [{ show: true, failed: false, loading: false, activeModel: null }, "No LLM model", "warning", "No LLM model"],
  ])("LlmStatusBadge %j reads %s", (props, text, tone, tooltip) => {
    render(<LlmStatusBadge {...props} />);
    const badge = screen.getByTitle(tooltip);
    expect(badge.textContent).toBe(text);
    expect(badge.className).toContain(tone);
  });

  it("LlmStatusBadge keeps its slot when hidden", () => {
    render(<LlmStatusBadge show={false} failed loading={false} />);
    expect(screen.getByTestId("llm-badge-slot").childElementCount).toBe(0);
  });

  it("TabBar marks the selected tab and reports every click", () => {
    const onChange = vi.fn();
    render(<TabBar items={[{ id: "events", label: "Events" }, { id: "logfile", label: "Log file" }]} value="events" onChange={onChange} />);
    expect(screen.getByRole("tab", { selected: true }).textContent).toBe("Events");
    fireEvent.click(screen.getByRole("tab", { name: "Events" }));
    fireEvent.click(screen.getByRole("tab", { name: "Log file" }));
    expect(onChange.mock.calls).toEqual([["events"], ["logfile"]]);
  });

  it("ToggleSwitch announces its state and holds none of its own", () => {
    const onChange = vi.fn();
    render(<ToggleSwitch checked={false} onChange={onChange} ariaLabel="Enable Quelvo" />);
    const sw = screen.getByRole("switch", { name: "Enable Quelvo" });
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith();
    expect(sw.getAttribute("aria-checked")).toBe("false");
  });
});

describe("SettingsRow", () => {
  it.each([
    [undefined, false],
    [null, false],
    [false, false],
    ["", true],
    [<em key="d">with a link</em>, true],
  ])("description %j shows: %s; controls only when given", (description, shown) => {
    render(
      <SettingsRow title="Row" description={description}>
        {false}
      </SettingsRow>,
    );
    expect(document.querySelector(".settings-row-description") !== null).toBe(shown);
    expect(document.querySelector(".settings-row-controls")).toBeNull();
  });
});
