// The program's real command table for tests and benchmarks of the interface's logic under Node:
// `tovra-invoke` in a child process, one JSON line per invocation and answer, standing in for the
// web view's bridge (`window.__TOVRA__`).
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

// TOVRA_INVOKE names the tool; otherwise the one of the usual build folder.
export function invokeToolPath(): string {
  const path = process.env.TOVRA_INVOKE ?? resolve(dirname(fileURLToPath(import.meta.url)), "../../build/tovra-invoke");
  if (!existsSync(path)) throw new Error(`${path} is missing: build the program first (cmake --build build), or set TOVRA_INVOKE`);
  return path;
}

export class NativeProcess {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private next = 1;
  private ended = false;
  private stderr = "";

  // `dataHome` becomes XDG_DATA_HOME: the data directory is `${dataHome}/tovra-maps`.
  constructor(dataHome: string, tool = invokeToolPath()) {
    this.child = spawn(tool, ["--concurrent"], { env: { ...process.env, XDG_DATA_HOME: dataHome }, stdio: "pipe" });
    this.child.stderr.on("data", (chunk: Buffer) => {
      this.stderr = (this.stderr + chunk.toString()).slice(-4000);
    });
    createInterface({ input: this.child.stdout }).on("line", (line) => this.answer(line));
    this.child.on("exit", (code, signal) => {
      this.ended = true;
      const why = new Error(`tovra-invoke ended (${signal ?? code}): ${this.stderr}`);
      for (const w of this.waiting.values()) w.reject(why);
      this.waiting.clear();
    });
  }

  private answer(line: string): void {
    let message: { id?: number; ok?: unknown; err?: string; event?: string };
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.id === undefined) return; // an event
    const w = this.waiting.get(message.id);
    if (!w) return;
    this.waiting.delete(message.id);
    if ("err" in message) w.reject(new Error(String(message.err)));
    else w.resolve(message.ok);
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (this.ended) return Promise.reject(new Error(`tovra-invoke has ended: ${this.stderr}`));
    const id = this.next++;
    return new Promise<T>((resolve, reject) => {
      this.waiting.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  // What the page sees as its bridge.
  get api() {
    return { core: { invoke: <T>(cmd: string, args?: Record<string, unknown>) => this.invoke<T>(cmd, args ?? {}) } };
  }

  async close(): Promise<void> {
    if (this.ended) return;
    const gone = new Promise<void>((resolve) => this.child.once("exit", () => resolve()));
    this.child.stdin.end();
    await gone;
  }
}
