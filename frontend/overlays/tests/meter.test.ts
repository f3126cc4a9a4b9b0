import { describe, expect, it } from "vitest";
import { barHeight, normaliseLevel, pushHistory, smoothDisplay, stepBars } from "../src/meter";

describe("the level gate", () => {
  it("opens above 0.16, then follows down to 0.08", () => {
    // A run of levels after silence: [raw level, gate open afterwards, value is zero].
    const run: [unknown, boolean, boolean][] = [
      [0.12, false, true], // below the opening threshold
      [0.2, true, false], // opens
      [0.1, true, false], // still moves the bars
      [0.07, false, true], // closes
      [0.12, false, true], // closed again: 0.12 is not enough
      [0.16, true, false], // the threshold itself opens
      [0.08, true, true], // the closing threshold itself keeps it open, at level zero
    ];
    let gate = false;
    for (const [raw, open, zero] of run) {
      const n = normaliseLevel(raw, gate);
      expect([raw, n.gateOpen, n.value === 0]).toEqual([raw, open, zero]);
      gate = n.gateOpen;
    }
  });

  it.each([
    [0.2, (0.12 / 0.92) ** 0.58],
    [1, 1],
    [5, 1], // clamped
    [0.5, (0.42 / 0.92) ** 0.58],
    ["0.5", (0.42 / 0.92) ** 0.58], // a numeric text counts as its number
    ["loud", 0],
    [null, 0],
    [-1, 0],
  ])("normalises %s to %f with the gate open", (raw, want) => {
    expect(normaliseLevel(raw, true).value).toBeCloseTo(want, 12);
  });
});

describe("smoothing and shape", () => {
  it.each([
    [0, 1, 0.62], // rises fast
    [1, 0, 0.86], // falls slowly
    [0.5, 0.5, 0.5],
    [0.011, 0, 0], // at rest below 0.01 it snaps to zero
    [0.02, 0, 0.0172],
  ])("display %f towards %f becomes %f", (display, target, want) => {
    expect(smoothDisplay(display, target)).toBeCloseTo(want, 10);
  });

  it("moves each bar by its weight or by its history entry", () => {
    const weights = [1, 0.5];
    const m = { target: 1, display: 1, history: [0, 1], levels: [0, 0.5] };
    // Bar 0 follows the display (t = 1, rising: 0.64); bar 1's history (0.7) beats its weight
    // (0.5) and rises from 0.5.
    expect(stepBars(m, weights)).toEqual([0.64, 0.5 + 0.2 * 0.64]);
    // Falling uses 0.16.
    expect(stepBars({ target: 0.5, display: 0.5, history: [0, 0], levels: [1, 1] }, [1, 0.5])).toEqual([
      1 - 0.5 * 0.16,
      1 - 0.75 * 0.16,
    ]);
    // At rest, tiny levels snap to zero; while the target is up they do not.
    expect(stepBars({ target: 0, display: 0.01, history: [0], levels: [0.012] }, [1])).toEqual([0]);
    expect(stepBars({ target: 0.1, display: 0.01, history: [0], levels: [0.012] }, [1])[0]).toBeGreaterThan(0);
    // A bar without a weight follows half the display.
    expect(stepBars({ target: 1, display: 1, history: [], levels: [0] }, [])).toEqual([0.5 * 0.64]);
  });

  it.each([
    [0, 28, "3.00px"],
    [1, 28, "28.00px"],
    [2, 28, "28.00px"],
    [0.5, 8, `${(3 + 0.5 ** 0.46 * 5).toFixed(2)}px`],
    [-1, 22, "3.00px"],
  ])("level %f with maximum %f is %s high", (level, max, want) => {
    expect(barHeight(level, max)).toBe(want);
  });

  it("keeps the newest 13 levels, oldest first", () => {
    let h = new Array(13).fill(0);
    for (let i = 1; i <= 15; i += 1) h = pushHistory(h, i);
    expect(h).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]);
  });
});
