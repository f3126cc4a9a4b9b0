// The level meter's arithmetic: the gate and curve that turn a raw input level into a bar level,
// the smoothing of the displayed level, and each bar's height. Pure functions; the page keeps
// the state and the timers.
export const BAR_COUNT = 13;
export const WAVE_WEIGHTS = [0.16, 0.24, 0.34, 0.46, 0.62, 0.82, 1, 0.82, 0.62, 0.46, 0.34, 0.24, 0.16];
export const POLL_INTERVAL_MS = 45;
// Levels are not asked for this long after a reset: the bars stay flat while the recording starts.
export const BLANKING_MS = 140;
export const MIN_BAR_HEIGHT = 3;
export const DEFAULT_MAX_BAR_HEIGHT = 22;

const GATE_CLOSE = 0.08;
const GATE_OPEN = 0.16;

const clamp01 = (x: number) => Math.min(1, Math.max(0, x));

// A raw level (anything the bridge answered) through the hysteresis gate and the curve.
export function normaliseLevel(raw: unknown, gateOpen: boolean): { value: number; gateOpen: boolean } {
  const n = typeof raw === "number" ? raw : Number(raw);
  const x = clamp01(Number.isNaN(n) ? 0 : n);
  if (gateOpen && x < GATE_CLOSE) return { value: 0, gateOpen: false };
  if (!gateOpen && x < GATE_OPEN) return { value: 0, gateOpen: false };
  return { value: clamp01((x - GATE_CLOSE) / (1 - GATE_CLOSE)) ** 0.58, gateOpen: true };
}

// One animation frame of the displayed level: quick to rise, slow to fall, zero at rest.
export function smoothDisplay(display: number, target: number): number {
  const next = display + (target - display) * (target > display ? 0.62 : 0.14);
  return target === 0 && next < 0.01 ? 0 : next;
}

export interface MeterLevels {
  target: number;
  display: number;
  history: number[]; // the last 13 normalised levels, oldest first
  levels: number[]; // each bar's smoothed level
}

// Each bar's next level: it follows the display by its weight, or the history entry at its
// position, whichever is higher.
export function stepBars(m: MeterLevels, weights: number[] = WAVE_WEIGHTS): number[] {
  return m.levels.map((level, i) => {
    const t = Math.max(m.display * (weights[i] ?? 0.5), (m.history[i] ?? 0) * 0.7);
    const next = level + (t - level) * (t > level ? 0.64 : 0.16);
    return m.target === 0 && m.display < 0.015 && next < 0.015 ? 0 : next;
  });
}

// A bar's height for its level, in CSS pixels with two decimals.
export function barHeight(level: number, maxHeight: number): string {
  const shaped = clamp01(level) ** 0.46;
  return `${(MIN_BAR_HEIGHT + shaped * (maxHeight - MIN_BAR_HEIGHT)).toFixed(2)}px`;
}

// The history with one new level appended, keeping the newest 13.
export function pushHistory(history: number[], value: number): number[] {
  return [...history, value].slice(-BAR_COUNT);
}
