// The frame of the settings page: waits for the onboarding state, reveals the window once, and
// shows either the first-run flow or the sidebar layout with the active view.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Cpu, FileText, Info, Mic, SlidersHorizontal, SquareTerminal } from "lucide-react";
import { currentWindow, documentState, invoke, listenWhileMounted } from "./bridge";
import { showToast, ToastCenter } from "./components/Toasts";
import { errorText, isUnsavedChange, unsavedChangeText } from "./errors";
import { SettingsFileNotice } from "./components/SettingsFileNotice";
import { GeneralTab } from "./views/GeneralTab";
import { ModelsTab } from "./views/ModelsTab";
import { InstructionsTab } from "./views/InstructionsTab";
import { AboutTab } from "./views/AboutTab";
import { DebugTab } from "./views/DebugTab";
import { OnboardingFlow } from "./views/OnboardingFlow";
import { UpdateBadge, UpdateController } from "./update";

export type ViewId = "general" | "models" | "instructions" | "about" | "debug";

const NAV_ENTRIES: ReadonlyArray<{ id: ViewId; label: string; icon: ReactNode }> = [
  { id: "general", label: "General", icon: <SlidersHorizontal size={16} aria-hidden /> },
  { id: "models", label: "Models", icon: <Cpu size={16} aria-hidden /> },
  { id: "instructions", label: "Instructions", icon: <FileText size={16} aria-hidden /> },
  { id: "about", label: "About", icon: <Info size={16} aria-hidden /> },
  { id: "debug", label: "Debug", icon: <SquareTerminal size={16} aria-hidden /> },
];

export const SCROLL_IDLE_MS = 900;

/** The shell's drag-region marker: pressing and moving drags the window, a double click maximises it. */
const dragProps = { "data-quelvo-drag-region": "" };

export function AppShell() {
  const [activeView, setActiveView] = useState<ViewId>("general");
  const [debugEnabled, setDebugEnabled] = useState(false);
  const debugRef = useRef(false);
  // The shell's page state carries the onboarding state, so that the first render waits for no
  // answer; the shell asks all the same, and the answer decides where the state was not given
  // (a page from a development server).
  const [onboarded, setOnboarded] = useState<boolean | null>(() => {
    const given = documentState().onboarding_completed;
    return typeof given === "boolean" ? given : null;
  });
  const windowShown = useRef(false);
  const [updateRequests, setUpdateRequests] = useState(0);
  const [scrolling, setScrolling] = useState(false);
  const scrollTimer = useRef<number | undefined>(undefined);

  const setDebug = (value: boolean) => {
    debugRef.current = value;
    setDebugEnabled(value);
  };

  useEffect(() => {
    let live = true;
    // The state goes from unknown to known once: an answer after the given state changes nothing.
    invoke("get_onboarding_completed").then(
      (done) => live && setOnboarded((known) => known ?? Boolean(done)),
      (error) => {
        console.error("Failed to load onboarding state:", error);
        if (live) setOnboarded((known) => known ?? true);
      },
    );
    invoke("get_debug_tab_enabled").then(
      (enabled) => live && setDebug(Boolean(enabled)),
      (error) => console.error("Failed to load debug tab state:", error),
    );
    const stop = listenWhileMounted("check-for-updates", () => {
      setActiveView("about");
      setUpdateRequests((n) => n + 1);
    });
    return () => {
      live = false;
      stop();
      window.clearTimeout(scrollTimer.current);
    };
  }, []);

  useEffect(() => {
    if (onboarded === null || windowShown.current) return;
    windowShown.current = true;
    currentWindow.show().catch(() => {});
  }, [onboarded]);

  useEffect(() => {
    if (!debugEnabled && activeView === "debug") setActiveView("about");
  }, [debugEnabled, activeView]);

  const toggleDebug = () => {
    const old = debugRef.current;
    setDebug(!old);
    invoke("set_debug_tab_enabled", { enabled: !old }).catch((error) => {
      // A change that was taken but not saved holds until Quelvo quits; say so.
      if (isUnsavedChange(errorText(error))) showToast("error", unsavedChangeText(errorText(error)));
      else setDebug(old);
    });
  };

  const onScrollActivity = () => {
    setScrolling(true);
    window.clearTimeout(scrollTimer.current);
    scrollTimer.current = window.setTimeout(() => setScrolling(false), SCROLL_IDLE_MS);
  };

  let body: ReactNode;
  if (onboarded === null) {
    body = <div className="boot-surface" data-testid="boot-surface" />;
  } else if (!onboarded) {
    body = <OnboardingFlow onComplete={() => setOnboarded(true)} />;
  } else {
    const entries = NAV_ENTRIES.filter((e) => e.id !== "debug" || debugEnabled);
    const title = NAV_ENTRIES.find((e) => e.id === activeView)?.label;
    body = (
      <UpdateController>
        <div className="main-layout">
          <div className="drag-strip" data-testid="drag-strip" {...dragProps} />
          <nav className="sidebar" aria-label="Settings">
            <div className="sidebar-header" {...dragProps}>
              <span className="sidebar-mark">
                <Mic size={13} aria-hidden />
              </span>
              <span className="sidebar-name">Quelvo</span>
            </div>
            <div className="nav-entries">
              {entries.map((e) => (
                <button
                  key={e.id}
                  type="button"
                  className={e.id === activeView ? "nav-entry active" : "nav-entry"}
                  aria-current={e.id === activeView ? "page" : undefined}
                  onClick={() => setActiveView(e.id)}
                  onDoubleClick={e.id === "about" ? toggleDebug : undefined}
                >
                  {e.icon}
                  <span>{e.label}</span>
                </button>
              ))}
            </div>
            <div className="sidebar-footer">
              <UpdateBadge />
            </div>
          </nav>
          <main
            className={scrolling ? "content scrolling" : "content"}
            data-testid="content"
            onScroll={onScrollActivity}
            onWheel={onScrollActivity}
            onTouchMove={onScrollActivity}
          >
            <div className="content-column">
              <h1 className="content-title" {...dragProps}>
                {title}
              </h1>
              <div className="content-view">
                <div hidden={activeView !== "general"}>
                  <GeneralTab onNavigate={(id) => setActiveView(id as ViewId)} />
                </div>
                {activeView === "models" && <ModelsTab />}
                {activeView === "instructions" && <InstructionsTab onNavigate={(id) => setActiveView(id as ViewId)} />}
                {activeView === "about" && <AboutTab triggerUpdateCheck={updateRequests} />}
                {activeView === "debug" && debugEnabled && <DebugTab />}
              </div>
            </div>
          </main>
        </div>
      </UpdateController>
    );
  }

  return (
    <>
      {body}
      <SettingsFileNotice />
      <ToastCenter />
    </>
  );
}
