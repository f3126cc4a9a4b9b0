// Types of shell.js and of the page API that the shell places in every page.

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export interface PageApi {
  invoke<T>(command: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<T>;
  event: {
    listen<T>(name: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
    unlisten(name: string, id: number): Promise<void>;
  };
  window: {
    show(): Promise<void>;
    startDragging(): Promise<void>;
    toggleMaximize(): Promise<void>;
  };
  app: {
    getName(): Promise<string>;
    getVersion(): Promise<string>;
    getIdentifier(): Promise<string>;
  };
  opener: { openUrl(url: string): Promise<void> };
  process: { relaunch(): Promise<void> };
  clipboard: { writeText(text: string): Promise<void> };
}

declare global {
  interface Window {
    __QUELVO__?: PageApi;
  }
}

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;

export const events: {
  listen<T>(name: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
};

export const currentWindow: {
  show(): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
};

export const app: {
  getName(): Promise<string>;
  getVersion(): Promise<string>;
  getIdentifier(): Promise<string>;
};
