// Usage analytics through PostHog's web client: the client is started once at the root of the
// page, and `UsageTracker` sends the start-up pair, the heartbeat and the focus events.
//
// The client is PostHog's build without extensions and without its script loader, and it is told
// never to load code from the network: this page runs with the program's privileges, so no
// vendor script may be fetched and run inside it. It fetches no remote configuration and no
// feature flags either: the page uses neither, the options below fix every feature it has, and
// the vendor serves the configuration from an assets host of its own that the page's policy does
// not let it connect to. The client only sends events to the analytics host.
//
// The client is a third of the page's script, so it is loaded after the page's first render, as
// a module of its own. Events captured before it has loaded and the telemetry context has
// answered wait in a queue, and then go out in order with the context. A build without an
// analytics host or key starts no client and sends nothing.
//
// While the webview says the machine is offline (`navigator.onLine` false), captured events wait
// in that queue too, with the properties and the time of their capture, and go to the client in
// order once it says it is online again. Handed to the client offline, each one would fail its
// first send and wait in the client's retry queue, which, while offline, looks every 3 s whether
// it may send: a timer that would wake the hidden page all day on a machine without network.
import { useEffect, type ReactNode } from "react";
import { currentWindow } from "./bridge";
import { ANALYTICS_HOST, ANALYTICS_KEY } from "./deployment";
import { commonAnalyticsProperties, setAnalyticsCapture, telemetryContextSettled } from "./telemetry";

export const HEARTBEAT_INTERVAL_MS = 1_800_000;
export const STARTUP_MARKER_KEY = "quelvo.posthog.startup-captured";

export const ANALYTICS_CLIENT_OPTIONS = {
  defaults: "2026-01-30",
  autocapture: false,
  capture_pageview: false,
  capture_pageleave: false,
  disable_session_recording: true,
  person_profiles: "never",
  disable_external_dependency_loading: true,
  disable_surveys: true,
  advanced_disable_flags: true,
} as const;

/** Whether this build sends analytics at all: only with both an ingestion host and a key. */
export const ANALYTICS_ENABLED = ANALYTICS_HOST.trim() !== "" && ANALYTICS_KEY.trim() !== "";

type Client = {
  capture(event: string, properties: Record<string, unknown>, options?: { timestamp?: Date }): unknown;
};

let started = false;
let client: Client | null = null;
let ready: Promise<void> = Promise.resolve();
// An event waiting to go to the client. Captured before the client was there: its own properties,
// the common ones are added when it goes. Captured offline: all its properties, and its time.
type Waiting =
  | { event: string; own: Record<string, unknown> }
  | { event: string; properties: Record<string, unknown>; at: Date };
let queue: Waiting[] = [];

const offline = (): boolean => navigator.onLine === false;
/** The most events that wait in the page while the machine is offline. */
export const OFFLINE_EVENT_LIMIT = 1_000;

function capture(event: string, own: Record<string, unknown>): void {
  if (!ANALYTICS_ENABLED) return;
  if (!client) queue.push({ event, own });
  else if (offline()) {
    queue.push({ event, properties: { ...commonAnalyticsProperties, ...own }, at: new Date() });
    // Weeks offline must not grow the page without bound: the oldest events give way.
    if (queue.length > OFFLINE_EVENT_LIMIT) queue.splice(0, queue.length - OFFLINE_EVENT_LIMIT);
  }
  else client.capture(event, { ...commonAnalyticsProperties, ...own });
}

/** Hands what waits to the client, in order, once there is one and the machine is online. */
function handOver(): void {
  if (!client || offline()) return;
  const waiting = queue;
  queue = [];
  for (const w of waiting) {
    if ("own" in w) client.capture(w.event, { ...commonAnalyticsProperties, ...w.own });
    else client.capture(w.event, w.properties, { timestamp: w.at });
  }
}

async function loadClient(): Promise<void> {
  const { default: posthog } = await import("posthog-js/dist/module.slim.no-external.js");
  posthog.init(ANALYTICS_KEY, { ...ANALYTICS_CLIENT_OPTIONS, api_host: ANALYTICS_HOST });
  await telemetryContextSettled();
  client = posthog;
  handOver();
}

/** Starts the client once per page load, after the first render, and routes the page's captures to it. */
function startClient(): void {
  if (started) return;
  started = true;
  if (!ANALYTICS_ENABLED) return;
  setAnalyticsCapture(capture);
  window.addEventListener("online", handOver);
  ready = loadClient().catch((error) => {
    queue = [];
    console.error("Failed to start analytics:", error);
  });
}

/** Resolves once the client has started and sent what waited for it (at once without a client). */
export function analyticsReady(): Promise<void> {
  return ready;
}

/** The analytics client's place at the root of the page: starts the client once the page has rendered. */
export function AnalyticsProvider({ children }: { children: ReactNode }) {
  useEffect(startClient, []);
  return <>{children}</>;
}

/** Sends the start-up pair once per run of the program; the marker outlives a reload. */
export function captureStartupOnce(): void {
  let seen = false;
  try {
    seen = window.sessionStorage.getItem(STARTUP_MARKER_KEY) === "1";
    if (!seen) window.sessionStorage.setItem(STARTUP_MARKER_KEY, "1");
  } catch {
    // Without session storage the pair goes out on every start of the page.
  }
  if (seen) return;
  capture("app_opened", { source: "startup" });
  capture("app_heartbeat", { reason: "startup" });
}

/** Records that the program runs and is used; renders nothing. */
export function UsageTracker() {
  useEffect(() => {
    captureStartupOnce();
    const heartbeat = window.setInterval(() => capture("app_heartbeat", { reason: "interval" }), HEARTBEAT_INTERVAL_MS);
    const stopFocus = currentWindow.onFocus(() => capture("app_opened", { source: "focus" }));
    return () => {
      window.clearInterval(heartbeat);
      stopFocus();
    };
  }, []);
  return null;
}
