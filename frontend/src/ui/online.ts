// Whether the maker's service can be reached, as the program's own check (`check_online_status`)
// answers: asked when a page starts, when the system says the network changed, and every minute
// while offline. Pages can ask for a check after a request of theirs failed.
import { invoke } from "../native";

export type OnlineState = "checking" | "online" | "offline";

export const OFFLINE_RECHECK_MS = 60_000;
const KEY = "tovra.online";

export interface OnlineWatch {
  state(): OnlineState;
  check(): Promise<OnlineState>;
  subscribe(listener: (state: OnlineState) => void): void;
  stop(): void;
}

export interface WatchDeps {
  ask: () => Promise<boolean>;
  events: Pick<EventTarget, "addEventListener" | "removeEventListener">; // "online" and "offline"
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  initial?: OnlineState;
}

export function watchOnline(deps: WatchDeps): OnlineWatch {
  let state: OnlineState = deps.initial ?? "checking";
  let timer: unknown;
  let running: Promise<OnlineState> | undefined;
  const listeners: ((s: OnlineState) => void)[] = [];

  const schedule = () => {
    if (timer !== undefined) deps.clearTimer(timer);
    timer = state === "offline" ? deps.setTimer(() => void check(), OFFLINE_RECHECK_MS) : undefined;
  };

  function check(): Promise<OnlineState> {
    // One check at a time: callers that ask meanwhile share its answer.
    running ??= deps
      .ask()
      .then(
        (yes) => (yes === true ? "online" : "offline") as OnlineState,
        () => "offline" as OnlineState,
      )
      .then((next) => {
        running = undefined;
        state = next;
        schedule();
        for (const l of listeners) l(state);
        return state;
      });
    return running;
  }

  const onChange = () => void check();
  deps.events.addEventListener("online", onChange);
  deps.events.addEventListener("offline", onChange);
  return {
    state: () => state,
    check,
    subscribe: (l) => void listeners.push(l),
    stop() {
      deps.events.removeEventListener("online", onChange);
      deps.events.removeEventListener("offline", onChange);
      if (timer !== undefined) deps.clearTimer(timer);
      timer = undefined;
    },
  };
}

let shared: OnlineWatch | undefined;

// The page's one watch, started with the state the previous page saw (so the indicator does not
// flicker between pages), and checked anew at once.
export function onlineWatch(): OnlineWatch {
  if (shared) return shared;
  let initial: OnlineState = "checking";
  try {
    const kept = sessionStorage.getItem(KEY);
    if (kept === "online" || kept === "offline") initial = kept;
  } catch {
    // no page storage: start as "checking"
  }
  shared = watchOnline({
    ask: () => invoke<boolean>("check_online_status"),
    events: window,
    setTimer: (fn, ms) => window.setTimeout(fn, ms),
    clearTimer: (t) => window.clearTimeout(t as number),
    initial,
  });
  shared.subscribe((s) => {
    try {
      sessionStorage.setItem(KEY, s);
    } catch {
      // the next page checks again anyway
    }
  });
  void shared.check();
  return shared;
}
