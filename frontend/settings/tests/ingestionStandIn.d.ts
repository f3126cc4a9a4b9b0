export interface Arrival {
  /** The Host header of the request. */
  host: string;
  path: string;
  /** The body as text, decoded. */
  body: string;
}

export interface IngestionStandIn {
  /** "http://127.0.0.1:<port>" */
  host: string;
  arrivals: Arrival[];
  close(): Promise<void>;
}

export function startIngestionStandIn(): Promise<IngestionStandIn>;
