// Files that the tests import as text (Vite's "?raw" suffix).
declare module "*?raw" {
  const text: string;
  export default text;
}
