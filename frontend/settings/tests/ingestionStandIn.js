// A loopback stand-in of the analytics ingestion host: answers every request with "{}" and
// records what arrived, with the body decoded from whichever encoding the client chose.
import { createServer } from "node:http";
import { gunzipSync } from "node:zlib";

function decode(req, raw) {
  const url = new URL(req.url ?? "/", "http://x");
  const compression = url.searchParams.get("compression");
  if (compression === "gzip-js" || req.headers["content-encoding"] === "gzip") return gunzipSync(raw).toString("utf8");
  const text = raw.toString("utf8");
  if (compression === "base64" || text.startsWith("data=")) {
    return Buffer.from(new URLSearchParams(text).get("data") ?? "", "base64").toString("utf8");
  }
  return text;
}

export async function startIngestionStandIn() {
  const arrivals = [];
  const server = createServer((req, res) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      arrivals.push({ host: req.headers.host ?? "", path: req.url ?? "", body: decode(req, Buffer.concat(parts)) });
      res.setHeader("Access-Control-Allow-Origin", "*");
      res.setHeader("Content-Type", "application/json");
      res.end("{}");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    host: `http://127.0.0.1:${server.address().port}`,
    arrivals,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
