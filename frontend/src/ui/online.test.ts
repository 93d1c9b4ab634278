import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OFFLINE_RECHECK_MS, watchOnline, type OnlineState } from "./online";

let answers: (boolean | Error)[];
let asked: number;
let events: EventTarget;

function watch() {
  const seen: OnlineState[] = [];
  const w = watchOnline({
    ask: async () => {
      asked++;
      const next = answers.shift() ?? true;
      if (next instanceof Error) throw next;
      return next;
    },
    events,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  });
  w.subscribe((s) => seen.push(s));
  return { w, seen };
}

beforeEach(() => {
  vi.useFakeTimers();
  answers = [];
  asked = 0;
  events = new EventTarget();
});
afterEach(() => vi.useRealTimers());

describe("the online indicator's checks", () => {
  it("checks every minute while offline, and stops once online", async () => {
    answers = [false, false, true];
    const { w, seen } = watch();
    expect(w.state()).toBe("checking");
    await w.check();
    expect(w.state()).toBe("offline");
    await vi.advanceTimersByTimeAsync(OFFLINE_RECHECK_MS - 1);
    expect(asked).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toBe(2);
    await vi.advanceTimersByTimeAsync(OFFLINE_RECHECK_MS);
    expect(seen).toEqual(["offline", "offline", "online"]);
    await vi.advanceTimersByTimeAsync(10 * OFFLINE_RECHECK_MS);
    expect(asked).toBe(3);
    w.stop();
  });

  it("checks again when the system says the network changed", async () => {
    answers = [true, false, true];
    const { w, seen } = watch();
    await w.check();
    events.dispatchEvent(new Event("offline"));
    await vi.advanceTimersByTimeAsync(0);
    expect(w.state()).toBe("offline");
    events.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["online", "offline", "online"]);
    w.stop();
    events.dispatchEvent(new Event("offline"));
    await vi.advanceTimersByTimeAsync(OFFLINE_RECHECK_MS * 2);
    expect(asked).toBe(3);
  });

  it("counts a failed check as offline, and shares one check between callers", async () => {
    answers = [new Error("Command check_online_status not found")];
    const { w } = watch();
    const [a, b] = await Promise.all([w.check(), w.check()]);
    expect([a, b, asked]).toEqual(["offline", "offline", 1]);
    w.stop();
  });
});
