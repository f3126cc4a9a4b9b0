// Outline icons on a 24-unit view box: no fill, round caps and joins, drawn in the given stroke.
const SVG = "http://www.w3.org/2000/svg";

type Shape = ["line", number, number, number, number] | ["circle", number, number, number];

const SHAPES: Record<"x" | "info" | "circle-alert", Shape[]> = {
  x: [
    ["line", 18, 6, 6, 18],
    ["line", 6, 6, 18, 18],
  ],
  // The dots are lines of no length, drawn by the round caps.
  info: [
    ["circle", 12, 12, 10],
    ["line", 12, 16, 12, 12],
    ["line", 12, 8, 12.01, 8],
  ],
  "circle-alert": [
    ["circle", 12, 12, 10],
    ["line", 12, 8, 12, 12],
    ["line", 12, 16, 12.01, 16],
  ],
};

export function icon(
  name: keyof typeof SHAPES,
  size: number,
  stroke: string,
  strokeWidth: number,
): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  const attrs: Record<string, string> = {
    width: String(size),
    height: String(size),
    viewBox: "0 0 24 24",
    fill: "none",
    stroke,
    "stroke-width": String(strokeWidth),
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  for (const shape of SHAPES[name]) {
    const el = document.createElementNS(SVG, shape[0]);
    const keys = shape[0] === "line" ? ["x1", "y1", "x2", "y2"] : ["cx", "cy", "r"];
    keys.forEach((k, i) => el.setAttribute(k, String(shape[i + 1])));
    svg.appendChild(el);
  }
  return svg;
}
