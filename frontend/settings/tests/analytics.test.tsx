// The page's analytics against a loopback stand-in of the ingestion host, which records what
// arrives; the page is loaded afresh per test, as the real window loads it.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { generalBridge } from "./fakeBridge";
import { startIngestionStandIn, type Arrival, type IngestionStandIn } from "./ingestionStandIn";

let standIn: IngestionStandIn;
let host = "";
let arrivals: Arrival[] = [];

beforeAll(async () => {
  standIn = await startIngestionStandIn();
  host = standIn.host;
  arrivals = standIn.arrivals;
});
afterAll(() => standIn.close());

const KEY = "phc_" + "a".repeat(44);
const CONTEXT = { app_version: "0.5.9", platform: "linux", os_version: "Debian 12", stt_model: "sense-voice", llm_model: null };

/** Every request the page starts, by address: nothing may go to any other host. */
const requested: string[] = [];

async function loadPage(deployment: { host?: string; key?: string } = {}, waitForClient = true) {
  vi.resetModules();
  const values = { ANALYTICS_HOST: deployment.host ?? host, ANALYTICS_KEY: deployment.key ?? KEY };
  vi.doMock("../src/deployment", () => ({ ...values, WEBSITE_URL: "https://quelvo.app" }));
  // The page's modules share this load's client, so the spies see its very first calls.
  const posthog = (await import("posthog-js/dist/module.slim.no-external.js")).default;
  const init = vi.spyOn(posthog, "init");
  const capture = vi.spyOn(posthog, "capture");
  const { startPage } = await import("../src/bootstrap");
  const { analyticsReady } = await import("../src/analytics");
  const container = document.createElement("div");
  document.body.append(container);
  let root: Root | undefined;
  await act(async () => {
    root = await startPage(container);
  });
  // The client loads after the first render; the tests look at what it does once it runs.
  const started = () => act(() => analyticsReady());
  if (waitForClient) await started();
  return { root: root!, posthog, init, capture, started };
}

type Event = { event: string; properties: Record<string, unknown> };

function eventsArrived(): Event[] {
  const events: Event[] = [];
  for (const a of arrivals) {
    if (!a.body) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(a.body);
    } catch {
      continue;
    }
    const list = Array.isArray(parsed) ? parsed : (parsed as { batch?: unknown[] }).batch ?? [parsed];
    for (const e of list as Event[]) if (e && typeof e.event === "string") events.push(e);
  }
  return events;
}

/** Waits until `count` events of the page's own have arrived; fails after 15 s. */
async function arrived(count: number): Promise<Event[]> {
  const deadline = Date.now() + 15_000;
  for (;;) {
    const own = eventsArrived().filter((e) => !e.event.startsWith("$"));
    if (own.length >= count) return own;
    if (Date.now() > deadline) throw new Error(`only ${own.length} of ${count} analytics events reached the stand-in: ${own.map((e) => e.event)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

beforeEach(() => {
  arrivals.length = 0;
  requested.length = 0;
  window.sessionStorage.clear();
  const realFetch = globalThis.fetch;
  vi.spyOn(globalThis, "fetch").mockImplementation((input, init) => {
    requested.push(String(input instanceof Request ? input.url : input));
    return realFetch(input, init);
  });
  const open = XMLHttpRequest.prototype.open;
  vi.spyOn(XMLHttpRequest.prototype, "open").mockImplementation(function (this: XMLHttpRequest, ...args: unknown[]) {
    requested.push(String(args[1]));
    return (open as (...a: unknown[]) => void).apply(this, args);
  });
  if ("sendBeacon" in navigator) {
    vi.spyOn(navigator, "sendBeacon").mockImplementation((url) => {
      requested.push(String(url));
      return true;
    });
  }
});
afterEach(() => {
  vi.doUnmock("../src/deployment");
  document.body.innerHTML = "";
});

describe("usage analytics", () => {
  it("sends the start-up pair, dictations and focus to the ingestion host only, without dictated text or audio", async () => {
    const bridge = generalBridge().answer("get_telemetry_context", CONTEXT).answer("get_onboarding_completed", true);
    const { root } = await loadPage();
    act(() =>
      bridge.emit("telemetry-transcription-completed", {
        mode: "transcribe",
        audio_duration_ms: 2100,
        transcription_duration_ms: 300,
        stt_duration_ms: 280,
        llm_duration_ms: null,
        total_processing_duration_ms: 320,
        used_llm: false,
        llm_outcome: "skipped",
        text: "my secret dictated words",
        samples: [0.25, -0.5, 0.125],
      }),
    );
    act(() => void window.dispatchEvent(new Event("focus")));
    const events = await arrived(4);
    expect(events.map((e) => [e.event, e.properties.source ?? e.properties.reason ?? e.properties.mode])).toEqual([
      ["app_opened", "startup"],
      ["app_heartbeat", "startup"],
      ["transcription_completed", "transcribe"],
      ["app_opened", "focus"],
    ]);
    const common = { app_env: "production", build_mode: "production", ...CONTEXT };
    for (const e of events) expect(e.properties).toMatchObject(common);
    expect(events[2].properties).toMatchObject({ used_llm: false, llm_outcome: "skipped", llm_duration_ms: null, audio_duration_ms: 2100 });
    expect(events[2].properties).not.toHaveProperty("text");
    expect(events[2].properties).not.toHaveProperty("samples");
    for (const e of eventsArrived()) expect(e.properties.$process_person_profile).toBe(false);
    const everything = arrivals.map((a) => a.body + a.path).join("\n");
    expect(everything).not.toContain("my secret dictated words");
    expect(everything).not.toContain("-0.5");
    expect(arrivals.every((a) => a.host === host.replace("http://", ""))).toBe(true);
    // The client only sends: it fetches no remote configuration and no feature flags, which
    // the vendor serves from hosts of its own that the page's policy does not allow.
    expect(arrivals.map((a) => new URL(a.path, host).pathname).filter((path) => path !== "/e/")).toEqual([]);
    expect(requested.length).toBeGreaterThan(0);
    expect(requested.filter((url) => !url.startsWith(host))).toEqual([]);
    expect(document.querySelectorAll("script").length).toBe(0);
    expect(window.sessionStorage.getItem("quelvo.posthog.startup-captured")).toBe("1");
    act(() => root.unmount());
  });
});

describe("usage analytics switched off", () => {
  it.each([
    ["an empty host", { host: "" }],
    ["an empty key", { key: "" }],
    ["a blank host", { host: "  " }],
  ])("a build with %s starts no client and sends nothing", async (_, deployment) => {
    const bridge = generalBridge().answer("get_telemetry_context", CONTEXT).answer("get_onboarding_completed", true);
    const page = await loadPage(deployment);
    act(() => bridge.emit("telemetry-transcription-completed", { mode: "ask", used_llm: true, llm_outcome: "succeeded" }));
    act(() => void window.dispatchEvent(new Event("focus")));
    await page.started();
    expect(page.init).not.toHaveBeenCalled();
    expect(page.capture).not.toHaveBeenCalled();
    expect(requested).toEqual([]);
    expect(arrivals).toEqual([]);
    // The page itself runs as usual.
    expect(document.querySelector(".content-title")?.textContent).toBe("General");
    act(() => page.root.unmount());
  });
});

describe("usage analytics start", () => {
  it("renders before the telemetry context answers; what is captured meanwhile goes out afterwards, with the context", async () => {
    const bridge = generalBridge().hold("get_telemetry_context").answer("get_onboarding_completed", true);
    const { root, capture, started } = await loadPage({}, false);
    expect(document.querySelector(".content-title")?.textContent).toBe("General");
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(capture).not.toHaveBeenCalled();
    await act(async () => bridge.heldCalls("get_telemetry_context")[0].resolve(CONTEXT));
    await started();
    const common = { app_env: "production", build_mode: "production", ...CONTEXT };
    expect(capture.mock.calls).toEqual([
      ["app_opened", { ...common, source: "startup" }],
      ["app_heartbeat", { ...common, reason: "startup" }],
      ["app_opened", { ...common, source: "focus" }],
    ]);
    act(() => root.unmount());
  });
});

describe("usage analytics timing", () => {
  afterEach(() => vi.useRealTimers());

  const captured = (capture: { mock: { calls: unknown[][] } }) =>
    capture.mock.calls.map(([event, props]) => [event, (props as Record<string, unknown>).source ?? (props as Record<string, unknown>).reason]);

  it("starts the client once with its options, beats every 30 minutes, and a reload in the same run sends no second start-up pair", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    generalBridge().answer("get_telemetry_context", CONTEXT).answer("get_onboarding_completed", true);
    const first = await loadPage();
    expect(first.init).toHaveBeenCalledTimes(1);
    expect(first.init.mock.calls[0][0]).toBe(KEY);
    expect(first.posthog.config).toMatchObject({
      api_host: host,
      defaults: "2026-01-30",
      autocapture: false,
      capture_pageview: false,
      capture_pageleave: false,
      disable_session_recording: true,
      person_profiles: "never",
      disable_external_dependency_loading: true,
      disable_surveys: true,
    });
    const startup = [
      ["app_opened", "startup"],
      ["app_heartbeat", "startup"],
    ];
    expect(captured(first.capture)).toEqual(startup);
    await act(() => vi.advanceTimersByTimeAsync(1_800_000 - 1));
    expect(captured(first.capture)).toEqual(startup);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(captured(first.capture)).toEqual([...startup, ["app_heartbeat", "interval"]]);
    act(() => first.root.unmount());

    // The reload within the same run: no start-up pair, a fresh 30-minute timer.
    const second = await loadPage();
    expect(captured(second.capture)).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1_800_000));
    expect(captured(second.capture)).toEqual([["app_heartbeat", "interval"]]);
    act(() => second.root.unmount());
  });

  it("a session storage that fails sends the start-up pair all the same", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage disabled");
    });
    generalBridge().answer("get_telemetry_context", CONTEXT).answer("get_onboarding_completed", true);
    const page = await loadPage();
    expect(captured(page.capture)).toEqual([
      ["app_opened", "startup"],
      ["app_heartbeat", "startup"],
    ]);
    act(() => page.root.unmount());
  });

  it("without a context events carry only the two build values; a model activation refreshes the context", async () => {
    const bridge = generalBridge().fail("get_telemetry_context", "no context").answer("get_onboarding_completed", true);
    const page = await loadPage();
    const capture = page.capture;
    expect(capture.mock.calls[0][1]).toEqual({ app_env: "production", build_mode: "production", source: "startup" });
    capture.mockClear();
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(capture.mock.calls[0][1]).toEqual({ app_env: "production", build_mode: "production", source: "focus" });
    bridge.answer("get_telemetry_context", { ...CONTEXT, llm_model: "qwen-1.5b" });
    await act(async () => bridge.emit("model-activated", { category: "Llm", model_id: "qwen-1.5b" }));
    act(() => bridge.emit("telemetry-transcription-completed", { mode: "ask", used_llm: true, llm_outcome: "succeeded" }));
    expect(capture.mock.calls[1][0]).toBe("transcription_completed");
    expect(capture.mock.calls[1][1]).toMatchObject({ llm_model: "qwen-1.5b", mode: "ask", used_llm: true });
    act(() => page.root.unmount());
  });
});

describe("usage analytics offline", () => {
  let online = true;
  beforeEach(() => {
    online = true;
    vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  });
  afterEach(() => vi.useRealTimers());

  const goOffline = () => {
    online = false;
    window.dispatchEvent(new Event("offline"));
  };
  const goOnline = () => {
    online = true;
    window.dispatchEvent(new Event("online"));
  };

  it("arms no timer while the machine is offline, and sends what was captured meanwhile once it is online, in order and with its capture time", async () => {
    const bridge = generalBridge().answer("get_telemetry_context", CONTEXT).answer("get_onboarding_completed", true);
    const { root, capture } = await loadPage();
    await arrived(2);
    const capturedBefore = capture.mock.calls.length;
    // Offline, a send fails at once, as it does in the webview without network.
    const realFetch = vi.mocked(globalThis.fetch).getMockImplementation()!;
    vi.mocked(globalThis.fetch).mockImplementation((input, init) =>
      online ? realFetch(input, init) : Promise.reject(new TypeError("Load failed")),
    );
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const armed = vi.spyOn(globalThis, "setTimeout");
    act(() => goOffline());
    const capturedAt = Date.now();
    act(() => bridge.emit("telemetry-transcription-completed", { mode: "translate", used_llm: true, llm_outcome: "succeeded" }));
    act(() => void window.dispatchEvent(new Event("focus")));
    const sends = vi.mocked(globalThis.fetch).mock.calls.length;
    // Ten minutes of a hidden window without network: nothing is sent, and nothing waits on a timer.
    for (let i = 0; i < 200; i++) await act(() => vi.advanceTimersByTimeAsync(3_000));
    expect(vi.mocked(globalThis.fetch).mock.calls.length).toBe(sends);
    expect(armed.mock.calls.length).toBeLessThan(5);
    expect(vi.getTimerCount()).toBeLessThan(3);

    // Back online ten minutes later: the client sends its batch, and the events keep their time.
    act(() => goOnline());
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    vi.useRealTimers();
    // The events of this page only (the clients of earlier pages in this file may send too): the
    // ones stamped with the time they were captured, offline.
    const deadline = Date.now() + 15_000;
    let events: Event[] = [];
    while (events.length < 2 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
      events = eventsArrived().filter((e) => Math.abs(Date.parse(String((e as { timestamp?: string }).timestamp)) - capturedAt) < 1_000);
    }
    // The client may send them in requests of their own, which arrive in either order; it was
    // handed them in the order of their capture.
    expect(events.map((e) => [e.event, e.properties.source ?? e.properties.mode]).sort()).toEqual([
      ["app_opened", "focus"],
      ["transcription_completed", "translate"],
    ]);
    const handed = capture.mock.calls.slice(capturedBefore).map((c) => c[0]);
    expect(handed).toEqual(["transcription_completed", "app_opened"]);
    for (const e of events) expect(e.properties).toMatchObject({ app_env: "production", build_mode: "production", ...CONTEXT });
    act(() => root.unmount());
  });

  it("keeps only the newest events while offline long", async () => {
    const bridge = generalBridge().answer("get_telemetry_context", CONTEXT).answer("get_onboarding_completed", true);
    const { root, capture } = await loadPage();
    const { OFFLINE_EVENT_LIMIT } = await import("../src/analytics");
    act(() => goOffline());
    // What the page hands the client is what counts here: the client sends none of it, so no
    // request of this test is still under way when the file's test environment ends.
    capture.mockImplementation(() => undefined);
    const before = capture.mock.calls.length;
    const modes = ["dictation", "translate", "ask"];
    act(() => {
      for (let i = 0; i < OFFLINE_EVENT_LIMIT + 2; i++) {
        bridge.emit("telemetry-transcription-completed", { mode: modes[i % 3], used_llm: false, llm_outcome: "skipped" });
      }
    });
    act(() => goOnline());
    const handed = capture.mock.calls.slice(before).filter((c) => c[0] === "transcription_completed");
    expect(handed).toHaveLength(OFFLINE_EVENT_LIMIT);
    // The first two gave way: the third event, a third one's mode, comes first.
    expect(handed[0][1]).toMatchObject({ mode: "ask" });
    act(() => root.unmount());
  });
});
