// Usage analytics through PostHog's web client: the client is started once at the root of the
// page, and `UsageTracker` sends the start-up pair, the heartbeat and the focus events.
//
// The client is PostHog's build without extensions and without its script loader, and it is told
// never to load code from the network: this page runs with the program's privileges, so no
// vendor script may be fetched and run inside it.
import { useEffect, useState, type ReactNode } from "react";
import posthog from "posthog-js/dist/module.slim.no-external.js";
import { currentWindow } from "./bridge";
import { ANALYTICS_HOST, ANALYTICS_KEY } from "./deployment";
import { commonAnalyticsProperties, setAnalyticsCapture } from "./telemetry";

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
} as const;

let started = false;

function capture(event: string, own: Record<string, unknown>): void {
  posthog.capture(event, { ...commonAnalyticsProperties, ...own });
}

/** Starts the client once per page load and routes the page's captures to it. */
function startClient(): void {
  if (started) return;
  started = true;
  posthog.init(ANALYTICS_KEY, { ...ANALYTICS_CLIENT_OPTIONS, api_host: ANALYTICS_HOST });
  setAnalyticsCapture(capture);
}

/** The analytics client's place at the root of the page: starts the client on the first render. */
export function AnalyticsProvider({ children }: { children: ReactNode }) {
  useState(startClient);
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
