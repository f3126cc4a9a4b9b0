// The two overlay pages in jsdom against a fake page API that records every invocation.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import overlayHtml from "../overlay.html?raw";
import resultHtml from "../result-overlay.html?raw";

type Call = { command: string; args?: Record<string, unknown> };

let calls: Call[] = [];
let answer: (call: Call) => Promise<unknown> = () => Promise.resolve(null);

async function loadPage(html: string, entry: () => Promise<unknown>) {
  document.body.innerHTML = html.slice(html.indexOf("<body>") + 6, html.indexOf("</body>"));
  (window as unknown as { __QUELVO__: unknown }).__QUELVO__ = {
    invoke: (command: string, args?: Record<string, unknown>) => {
      const call = { command, args };
      calls.push(call);
      return answer(call);
    },
  };
  vi.resetModules();
  await entry();
  await vi.advanceTimersByTimeAsync(0);
}

const named = (command: string) => calls.filter((c) => c.command === command);
const page = window as unknown as Record<string, (...args: unknown[]) => void>;

beforeEach(() => {
  calls = [];
  answer = () => Promise.resolve(null);
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("overlay page", () => {
  beforeEach(() => loadPage(overlayHtml, () => import("../src/overlay")));

  it("reports ready once and shows each state's text", async () => {
    expect(named("overlay_ready")).toHaveLength(1);
    const label = () => document.getElementById("label")!.textContent;
    const cases: [string, string | undefined, string][] = [
      ["notice", "", "No input detected"],
      ["notice", "Something else", "Something else"],
      ["no-model", undefined, "Please select a speech model first"],
      ["thinking", "ignored", "Thinking"],
      ["recording", "Ask anything", "Ask anything"],
      ["recording", undefined, ""],
    ];
    for (const [state, text, want] of cases) {
      page.updateState(state, text, 1);
      expect([state, label()]).toEqual([state, want]);
    }
    expect(document.getElementById("pill")!.getAttribute("aria-label")).toBe("Listening");
    page.updateState("hidden");
    expect(document.getElementById("overlay")!.classList.contains("visible")).toBe(false);
    expect(named("overlay_ready")).toHaveLength(1);
  });

  it("confirms paints four frames later; hidden confirms nothing; a recording applied again is not redrawn", async () => {
    page.updateState("recording", undefined, 3);
    const wave = document.querySelector(".wave");
    await vi.advanceTimersByTimeAsync(40);
    expect(named("overlay_state_painted")).toHaveLength(0); // two frames: not yet
    await vi.advanceTimersByTimeAsync(60);
    page.updateState("recording", undefined, 3);
    await vi.advanceTimersByTimeAsync(100);
    expect(named("overlay_state_painted").map((c) => c.args)).toEqual([{ token: 3 }, { token: 3 }]);
    expect(document.querySelector(".wave")).toBe(wave); // nothing redrawn
    page.updateState("hidden");
    await vi.advanceTimersByTimeAsync(100);
    expect(named("overlay_state_painted")).toHaveLength(2);
  });

  it("draws a press's pill and then Thinking for the warm-up and hides again, unless a state came meanwhile", async () => {
    const shown = () => document.getElementById("overlay")!.classList.contains("visible");
    page.warmUp();
    // Pills to draw while the window is off the screen: the recording one, then Thinking.
    expect([shown(), !!document.querySelector(".wave")]).toEqual([true, true]);
    await vi.advanceTimersByTimeAsync(100);
    expect([!!document.querySelector(".wave"), !!document.querySelector(".spinner")]).toEqual([false, true]);
    expect(named("overlay_warmed_up")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(named("overlay_warmed_up")).toHaveLength(1);
    expect(shown()).toBe(false);
    expect(named("overlay_state_painted")).toHaveLength(0);
    // A state applied during the warm-up stays, in either of its draws.
    page.warmUp();
    page.updateState("recording", "Ask anything", 5);
    await vi.advanceTimersByTimeAsync(200);
    expect(named("overlay_warmed_up")).toHaveLength(2);
    expect([shown(), document.getElementById("label")!.textContent]).toEqual([true, "Ask anything"]);
    page.updateState("hidden");
    page.warmUp();
    await vi.advanceTimersByTimeAsync(100); // drawing Thinking now
    page.updateState("notice", "A notice", 6);
    await vi.advanceTimersByTimeAsync(200);
    expect(named("overlay_warmed_up")).toHaveLength(3);
    expect([shown(), document.getElementById("label")!.textContent]).toEqual([true, "A notice"]);
    expect(named("overlay_state_painted").map((c) => c.args)).toEqual([{ token: 5 }, { token: 6 }]);
  });

  it("keeps the shown pill at least as wide as it was, until it hides", async () => {
    const pill = document.getElementById("pill")!;
    page.updateState("recording", "Ask anything", 1);
    expect(pill.style.minWidth).toBe("");
    page.updateState("thinking", undefined, 2);
    expect(pill.style.minWidth).toMatch(/^\d+(\.\d+)?px$/);
    page.updateState("hidden");
    expect(pill.style.minWidth).toBe("");
  });

  it("takes the pill's bound from the native side, only as a positive number", async () => {
    const bound = () => document.documentElement.style.getPropertyValue("--pill-max-width");
    page.setPillMaxWidth(1286);
    expect(bound()).toBe("1286px");
    for (const bad of [0, -5, Number.NaN, "wide", undefined]) {
      page.setPillMaxWidth(1286);
      page.setPillMaxWidth(bad);
      page.setPillMaxWidth(bad);
      expect(bound()).toBe("");
    }
  });

  it("gives up a paint confirmation after 60 attempts 16 ms apart", async () => {
    answer = (c) => (c.command === "overlay_state_painted" ? Promise.reject("cannot decode") : Promise.resolve(null));
    page.updateState("thinking", undefined, 9);
    await vi.advanceTimersByTimeAsync(60 * 16 + 200);
    expect(named("overlay_state_painted")).toHaveLength(60);
    await vi.advanceTimersByTimeAsync(1000);
    expect(named("overlay_state_painted")).toHaveLength(60);
  });

  it("shows the close button only in dismissible states and reports it", async () => {
    const metrics = () => named("overlay_close_button_metrics").at(-1)!.args!;
    page.updateState("notice", "", 4);
    page.showCloseButton(true);
    await vi.advanceTimersByTimeAsync(20);
    expect(document.getElementById("closeBtn")!.classList.contains("visible")).toBe(false);
    expect(metrics().visible).toBe(false);
    page.updateState("recording", undefined, 5);
    page.showCloseButton(true);
    await vi.advanceTimersByTimeAsync(20);
    expect(metrics()).toMatchObject({ visible: true, scaleFactor: 1 });
    document.getElementById("closeBtn")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(named("dismiss_overlay")).toHaveLength(1);
  });

  it("measures the close button again when its transition ends, and the pill with its corner radius", async () => {
    const closeBtn = document.getElementById("closeBtn")!;
    const pill = document.getElementById("pill")!;
    // One frame into its scale-up the button is drawn at 0.6 of its size; at its end, whole.
    let scale = 0.6;
    closeBtn.getBoundingClientRect = () => new DOMRect(190 - 9 * scale, 4 - 9 * scale, 18 * scale, 18 * scale);
    pill.getBoundingClientRect = () => new DOMRect(45, 16, 124, 40);
    pill.style.borderTopLeftRadius = "22px";
    page.updateState("recording", undefined, 1);
    page.showCloseButton(true);
    await vi.advanceTimersByTimeAsync(20);
    const last = () => named("overlay_close_button_metrics").at(-1)!.args!;
    expect(last()).toMatchObject({ width: 18 * 0.6, visible: true });
    scale = 1;
    closeBtn.dispatchEvent(new Event("transitionend"));
    await vi.advanceTimersByTimeAsync(20);
    expect(last()).toMatchObject({ left: 181, top: -5, width: 18, height: 18, visible: true });
    expect(named("overlay_pill_metrics").at(-1)!.args).toEqual({
      left: 45,
      top: 16,
      width: 124,
      height: 40,
      radius: 22,
      scaleFactor: 1,
    });
  });

  it("asks for levels only while recording, after the blanking time", async () => {
    answer = (c) => Promise.resolve(c.command === "recording_audio_level" ? 0.5 : null);
    page.updateState("recording", undefined, 1);
    await vi.advanceTimersByTimeAsync(135);
    expect(named("recording_audio_level")).toHaveLength(0);
    const heights = () => [...document.querySelectorAll<HTMLElement>(".bar")].map((b) => b.style.height);
    expect(new Set(heights())).toEqual(new Set(["3px"])); // the flat floor
    await vi.advanceTimersByTimeAsync(300);
    expect(named("recording_audio_level").length).toBeGreaterThan(0);
    expect(heights().some((h) => h !== "3px")).toBe(true);
    page.updateState("thinking", undefined, 2);
    const asked = named("recording_audio_level").length;
    await vi.advanceTimersByTimeAsync(300);
    expect(named("recording_audio_level")).toHaveLength(asked);
  });
});

describe("result page", () => {
  beforeEach(() => loadPage(resultHtml, () => import("../src/result")));

  it("shows any text literally and reports both buttons, invisible before show", async () => {
    await vi.advanceTimersByTimeAsync(20);
    expect(named("result_overlay_ready")).toHaveLength(1);
    expect(named("result_overlay_close_button_metrics").at(-1)!.args!.visible).toBe(false);
    expect(named("result_overlay_copy_button_metrics").at(-1)!.args!.visible).toBe(false);
    page.setResultText("<b>bold</b> & 'quotes'");
    page.show();
    await vi.advanceTimersByTimeAsync(20);
    expect(document.getElementById("resultText")!.textContent).toBe("<b>bold</b> & 'quotes'");
    expect(document.querySelector("#resultText b")).toBeNull();
    expect(named("result_overlay_copy_button_metrics").at(-1)!.args!.visible).toBe(true);
  });

  it("shows the pill at once and confirms a show's paint four frames later", async () => {
    const pill = document.getElementById("pill")!;
    page.show(7);
    expect(pill.classList.contains("visible")).toBe(true);
    expect(pill.style.transition).toBe("");
    await vi.advanceTimersByTimeAsync(40);
    expect(named("result_overlay_state_painted")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(60);
    expect(named("result_overlay_state_painted").map((c) => c.args)).toEqual([{ token: 7 }]);
    page.show();
    await vi.advanceTimersByTimeAsync(100);
    expect(named("result_overlay_state_painted")).toHaveLength(1);
  });

  it("marks a copy, resets on show, and a failure mark lasts 1200 ms from the first failure", async () => {
    const caption = () => document.getElementById("copyLabel")!.textContent;
    const copy = document.getElementById("copyBtn") as HTMLButtonElement;
    page.setCopySucceeded();
    expect([caption(), copy.disabled, copy.classList.contains("succeeded")]).toEqual(["Copied", true, true]);
    page.show();
    expect([caption(), copy.disabled, copy.className]).toEqual(["Copy", false, "btn copy"]);
    page.setCopyFailed();
    await vi.advanceTimersByTimeAsync(600);
    page.setCopyFailed();
    expect(document.getElementById("pill")!.classList.contains("shake")).toBe(true);
    await vi.advanceTimersByTimeAsync(600);
    expect([caption(), copy.classList.contains("failed")]).toEqual(["Copy", false]);
  });

  it("closes on its close button, and copies by itself when the click reaches it", async () => {
    const writes = () => named("clipboard|write_text").map((c) => c.args!.text);
    const down = (id: string) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    down("copyBtn"); // nothing to copy yet
    expect(writes()).toEqual([]);
    page.setResultText("  Hello \u2028 world  ");
    page.show();
    down("copyBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(writes()).toEqual(["  Hello \u2028 world  "]);
    expect(document.getElementById("copyLabel")!.textContent).toBe("Copied");
    await vi.advanceTimersByTimeAsync(599);
    expect(named("dismiss_result_overlay")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(named("dismiss_result_overlay")).toHaveLength(1);
    down("closeBtn");
    expect(named("dismiss_result_overlay")).toHaveLength(2);
  });

  it('a copy the clipboard refuses shows Failed with the button enabled, then Copy again after 1200 ms',
     async () => {
       answer = (call) => call.command === 'clipboard|write_text' ?
           Promise.reject(new Error('the clipboard text is too long')) :
           Promise.resolve(null);
       const caption = () => document.getElementById('copyLabel')!.textContent;
       const copy = document.getElementById('copyBtn') as HTMLButtonElement;
       page.setResultText('Hello');
       page.show();
       copy.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
       await vi.advanceTimersByTimeAsync(0);
       expect([caption(), copy.disabled, copy.classList.contains('failed')]).toEqual([
         'Failed', false, true
       ]);
       expect(document.getElementById('pill')!.classList.contains('shake')).toBe(true);
       await vi.advanceTimersByTimeAsync(1199);
       expect(caption()).toBe('Failed');
       await vi.advanceTimersByTimeAsync(1);
       expect([caption(), copy.disabled, copy.classList.contains('failed')]).toEqual([
         'Copy', false, false
       ]);
       expect(named('dismiss_result_overlay')).toHaveLength(0);
     });
});
