// What a failure means for the person in front of the screen: a headline that says what to do,
// and the original text (the program's or a library's own) kept for a details line and the log.
import { NativeError } from "../native";

export interface Problem {
  headline: string; // what happened and what to do, in the person's words
  detail?: string; // the original text, for a details line; never the headline
}

export const ROUTING_NOT_INSTALLED = "Routing data for this area is not installed: reinstall the region";

const NETWORK = "The service could not be reached: check the network connection and try again. Maps already downloaded keep working.";

// First match wins. Each test reads the original text.
const RULES: [RegExp, string][] = [
  [/^(Command \S+|plugin \S+) not found$/, "This build of Tovra Maps does not offer that yet."],
  [/No space left|disk full|ENOSPC/i, "The disk is full: free some space and try again."],
  [/no routing library/i, "Routing is not available in this build of Tovra Maps."],
  [/Failed to load tileset|tile_dir|no tiles? (?:found|loaded)|Routing engine not initialized/i, `${ROUTING_NOT_INSTALLED}.`],
  [/No suitable edges near location|no road near/i, "There is no road near the start or the end: choose points on or next to a road."],
  [/No path could be found|Failed to find a route|unconnected regions/i, "No road connects these two points: choose points on connected roads, or add a stop in between."],
  [/exceeds the max distance|too far apart/i, "The points are too far apart for one route: add stops in between."],
  [/Checksum mismatch/, "The downloaded file was damaged on the way: download it again."],
  [/url not allowed on the configured scope/i, "Tovra Maps may not reach this address: check the service address in the settings."],
  [/resolve|connect|timed? ?out|network|unreachable|refused|Request failed|HTTP request failed|Download error|Stream error|transfer ended without a response|stalled/i, NETWORK],
  [/answered (?:4\d\d|5\d\d)|Server returned error|API error/, "The service answered with an error: try again later. If it keeps failing, the service may be down."],
  [/JSON Parse error|Unexpected end of JSON|Unexpected (?:token|EOF)|Failed to parse|no list of regions|of an unknown shape/i, "The service sent an empty or unreadable answer: try again later."],
];

// A failure the interface itself found, with the words for the person and the facts behind them.
export class ActionableError extends Error {
  constructor(
    message: string,
    readonly detail?: string,
  ) {
    super(message);
    this.name = "ActionableError";
  }
}

// A download from the data host that brought back something other than the file: a refused or
// empty answer, or an error page in its place.
export class DataHostAnswer extends ActionableError {
  constructor(what: string, reason: string) {
    super(`The data host did not send ${what}: try again later. If it keeps failing, refresh the list of regions, as the region may have changed.`, reason);
    this.name = "DataHostAnswer";
  }
}

export function describeError(error: unknown): Problem {
  if (error instanceof ActionableError) return { headline: error.message, detail: error.detail };
  const text = error instanceof Error ? error.message : String(error);
  for (const [pattern, headline] of RULES) if (pattern.test(text)) return { headline, detail: text };
  // Texts of the interface's own are written for people already; a native text is not.
  if (error instanceof NativeError)
    return { headline: "Tovra Maps could not finish this: try again, and restart Tovra Maps if it keeps failing.", detail: text };
  return { headline: text };
}

// Whether routing data lies under both ends of a route: "no-region" when no installed region covers
// an end, "no-routing" when its region has no routing data.
export type RouteCoverage = "covered" | "no-region" | "no-routing";

export const NO_REGION_HERE = "No installed map region covers the start or the end: download the region of that area under “Map regions”.";

// A failed route: a missing routing tile set is told apart from a point far from any road by
// what lies under the route's ends.
export function describeRouteError(error: unknown, coverage: RouteCoverage | undefined): Problem {
  const problem = describeError(error);
  if (/in this build/.test(problem.headline) || coverage === undefined || coverage === "covered") return problem;
  const detail = problem.detail ?? problem.headline;
  return { headline: coverage === "no-region" ? NO_REGION_HERE : `${ROUTING_NOT_INSTALLED}.`, detail };
}
