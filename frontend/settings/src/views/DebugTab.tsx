// The Debug view: the live list of the native side's debug events, and the end of the current log
// file with refresh, copy and export.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Activity, Check, Copy, Download, FileText, RefreshCw, Trash2 } from "lucide-react";
import { clipboard, invoke } from "../bridge";
import { debugEventStore } from "../debugEvents";
import { TabBar } from "../components/TabBar";
import { errorText } from "../errors";

export const LOG_POLL_MS = 3000;
export const LOG_LINES = 1000;
export const COPIED_MS = 2000;

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** Scrolls the box to its end after every change of `content` while `on`, and when switched on. */
function useAutoScroll(content: unknown, on: boolean) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (on && el) el.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [content, on]);
  return box;
}

function Toolbar({ left, right }: { left: ReactNode; right: ReactNode }) {
  return (
    <div className="debug-toolbar">
      <div className="debug-toolbar-side">{left}</div>
      <div className="debug-toolbar-side">{right}</div>
    </div>
  );
}

function AutoScrollBox({ on, onChange }: { on: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="debug-check">
      <input type="checkbox" checked={on} onChange={(e) => onChange(e.target.checked)} />
      Auto-scroll
    </label>
  );
}

export function DebugEventsView() {
  const events = useSyncExternalStore(
    (cb) => debugEventStore.subscribe(cb),
    () => debugEventStore.list(),
  );
  const [autoScroll, setAutoScroll] = useState(true);
  const box = useAutoScroll(events, autoScroll);
  return (
    <div className="debug-pane">
      <Toolbar
        left={<AutoScrollBox on={autoScroll} onChange={setAutoScroll} />}
        right={
          <>
            <span className="debug-count">{plural(events.length, "event")}</span>
            <button type="button" className="debug-button" onClick={() => debugEventStore.clear()}>
              <Trash2 size={12} aria-hidden />
              Clear
            </button>
          </>
        }
      />
      <div className="debug-box" ref={box} data-testid="debug-events">
        {events.length === 0 ? (
          <div className="debug-empty">Waiting for events...</div>
        ) : (
          events.map((e) => (
            <div key={e.id} className="debug-event">
              <div className="debug-event-line">
                <span className="debug-time">{e.timestamp}</span>
                <span className={`debug-label level-${e.level}`}>
                  <span className="debug-dot" />
                  {e.event}
                </span>
                <span className="debug-detail">{e.detail}</span>
              </div>
              {e.sublines?.map((line, i) => (
                <div key={i} className="debug-subline">
                  {line}
                </div>
              ))}
            </div>
          ))
        )}
      </div>
    </div>
  );
}

/** The colour class of one log line: errors before warnings. */
export function logLineClass(line: string): string {
  if (line.includes("[ERROR]")) return "log-line error";
  if (line.includes("[WARN]")) return "log-line warn";
  return "log-line";
}

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export function LogFileView() {
  const [text, setText] = useState("");
  const [path, setPath] = useState("");
  const pathRef = useRef("");
  const [loads, setLoads] = useState(0);
  const [copied, setCopied] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);
  const live = useRef(true);
  const copiedTimer = useRef<number | undefined>(undefined);
  const box = useAutoScroll(text, autoScroll);

  const load = () => {
    setLoads((n) => n + 1);
    Promise.all([invoke("get_log_entries", { lines: LOG_LINES }), invoke("get_log_file_path")])
      .then(
        ([entries, file]) => {
          if (!live.current) return;
          setText(String(entries ?? ""));
          pathRef.current = String(file ?? "");
          setPath(pathRef.current);
        },
        (reason) => {
          if (live.current) setText(`Failed to load log: ${errorText(reason)}`);
        },
      )
      .finally(() => {
        if (live.current) setLoads((n) => n - 1);
      });
  };

  useEffect(() => {
    live.current = true;
    load();
    const timer = window.setInterval(load, LOG_POLL_MS);
    return () => {
      live.current = false;
      window.clearInterval(timer);
      window.clearTimeout(copiedTimer.current);
    };
    // The view loads on its own schedule from creation on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const copy = () => {
    invoke("get_all_log_content")
      .then((content) => clipboard.writeText(String(content ?? "")))
      .then(
        () => {
          if (!live.current) return;
          setCopied(true);
          window.clearTimeout(copiedTimer.current);
          copiedTimer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
        },
        (error) => console.error("Failed to copy log:", error),
      );
  };

  const exportLog = () => {
    invoke("get_all_log_content")
      .then((content) =>
        invoke("save_file_to_downloads", {
          filename: pathRef.current ? fileName(pathRef.current) : "quelvo.log",
          content: String(content ?? ""),
        }),
      )
      .catch((error) => console.error("Failed to export log:", error));
  };

  const lines = text.split("\n").filter((l) => l !== "");
  const loading = loads > 0;
  return (
    <div className="debug-pane">
      <Toolbar
        left={
          <>
            <AutoScrollBox on={autoScroll} onChange={setAutoScroll} />
            {path && <span className="debug-file">{fileName(path)}</span>}
          </>
        }
        right={
          <>
            <span className="debug-count">{plural(lines.length, "line")}</span>
            <button type="button" className="debug-button" onClick={load}>
              <RefreshCw size={12} className={loading ? "spin" : undefined} aria-hidden />
              Refresh
            </button>
            <button type="button" className="debug-button" onClick={copy}>
              {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
              {copied ? "Copied" : "Copy"}
            </button>
            <button type="button" className="debug-button" onClick={exportLog}>
              <Download size={12} aria-hidden />
              Export
            </button>
          </>
        }
      />
      <div className="debug-box" ref={box} data-testid="log-lines">
        {lines.length === 0 ? (
          <div className="debug-empty">{loading ? "Loading log file..." : "No log entries yet"}</div>
        ) : (
          lines.map((line, i) => (
            <div key={i} className={logLineClass(line)}>
              {line}
            </div>
          ))
        )}
      </div>
    </div>
  );
}

const DEBUG_TABS = [
  { id: "events", label: "Events", icon: <Activity size={14} aria-hidden /> },
  { id: "logfile", label: "Log file", icon: <FileText size={14} aria-hidden /> },
];

export function DebugTab() {
  const [tab, setTab] = useState("events");
  return (
    <div className="debug-tab">
      <p className="debug-hint">Double-click About to close this page.</p>
      <TabBar items={DEBUG_TABS} value={tab} onChange={setTab} />
      {tab === "events" ? <DebugEventsView /> : <LogFileView />}
    </div>
  );
}
