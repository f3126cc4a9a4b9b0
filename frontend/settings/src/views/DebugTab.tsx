// The Debug view: the live list of the native side's debug events, and the end of the current log
// file with refresh, copy and export.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Activity, Check, Copy, Download, FileText, RefreshCw, Trash2 } from "lucide-react";
import { clipboard, invoke } from "../bridge";
import { debugEventStore, textLines, type DebugEvent } from "../debugEvents";
import { TabBar } from "../components/TabBar";
import { showToast } from "../components/Toasts";
import { errorText } from "../errors";
import { pollWhileShown } from "../visibility";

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

/** The height of one line of the Events list; every record takes whole lines, none wraps, and a
 *  text that holds line breaks takes a line for each of its lines. */
export const EVENT_LINE_PX = 17;
/** Lines drawn above and below the visible part, so that a scroll shows no gap. */
const OVERSCAN_LINES = 30;

/** One record: a line for each line of its detail and of its sublines, as `recordLines` counts them. */
function EventRecord({ record }: { record: DebugEvent }) {
  const [first, ...more] = textLines(record.detail);
  const sublines = (record.sublines ?? []).flatMap(textLines);
  return (
    <div className="debug-event">
      <div className="debug-event-line">
        <span className="debug-time">{record.timestamp}</span>
        <span className={`debug-label level-${record.level}`}>
          <span className="debug-dot" />
          {record.event}
        </span>
        <span className="debug-detail">{first}</span>
      </div>
      {more.map((line, i) => (
        <div key={`d${i}`} className="debug-subline debug-detail-more">
          {line}
        </div>
      ))}
      {sublines.map((line, i) => (
        <div key={i} className="debug-subline">
          {line}
        </div>
      ))}
    </div>
  );
}

/**
 * The Events list draws only the records in and near the visible part of its box, over a spacer
 * as high as all of them, so a new event costs the same with 20 records as with thousands.
 */
export function DebugEventsView() {
  const version = useSyncExternalStore(
    (cb) => debugEventStore.subscribe(cb),
    () => debugEventStore.version(),
  );
  const [autoScroll, setAutoScroll] = useState(true);
  const [viewport, setViewport] = useState({ top: 0, height: 0 });
  const box = useAutoScroll(version, autoScroll);
  const measure = () => {
    const el = box.current;
    if (el) setViewport((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
  };
  useLayoutEffect(() => {
    measure();
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
    // The box is the same element for the view's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const size = debugEventStore.size();
  const firstLine = Math.max(0, Math.floor(viewport.top / EVENT_LINE_PX) - OVERSCAN_LINES);
  const lastLine = Math.ceil((viewport.top + viewport.height) / EVENT_LINE_PX) + OVERSCAN_LINES;
  const from = debugEventStore.indexAtLine(firstLine);
  const to = Math.min(size, debugEventStore.indexAtLine(lastLine) + 1);
  const shown: DebugEvent[] = [];
  for (let i = from; i < to; i++) shown.push(debugEventStore.get(i)!);
  return (
    <div className="debug-pane">
      <Toolbar
        left={<AutoScrollBox on={autoScroll} onChange={setAutoScroll} />}
        right={
          <>
            <span className="debug-count">{plural(size, "event")}</span>
            <button type="button" className="debug-button" onClick={() => debugEventStore.clear()}>
              <Trash2 size={12} aria-hidden />
              Clear
            </button>
          </>
        }
      />
      <div className="debug-box" ref={box} onScroll={measure} data-testid="debug-events">
        {size === 0 ? (
          <div className="debug-empty">Waiting for events...</div>
        ) : (
          <div className="debug-events" style={{ height: debugEventStore.lineCount() * EVENT_LINE_PX }}>
            <div style={{ transform: `translateY(${debugEventStore.lineOf(from) * EVENT_LINE_PX}px)` }}>
              {shown.map((e) => (
                <EventRecord key={e.id} record={e} />
              ))}
            </div>
          </div>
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
    const stopPolling = pollWhileShown(load, LOG_POLL_MS);
    return () => {
      live.current = false;
      stopPolling();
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
      .then(
        (written) => showToast("success", `Log exported to ${String(written)}`),
        (error) => {
          console.error("Failed to export log:", error);
          showToast("error", `Failed to export log: ${errorText(error)}`);
        },
      );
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
