// A route that could not be found, told as what to do: the map page calls this with the route's ends.
import { describeRouteError, type RouteCoverage } from "../lib/errors";
import { installedRegions, manifestExists, type Bounds } from "../lib/regions";
import { say } from "./layout";

export interface End {
  lat: number;
  lon: number;
}

const inside = (b: Bounds, e: End) => e.lat <= b.north && e.lat >= b.south && e.lon <= b.east && e.lon >= b.west;

export async function routeCoverage(ends: End[]): Promise<RouteCoverage> {
  const regions = await installedRegions();
  let coverage: RouteCoverage = "covered";
  for (const end of ends) {
    const under = regions.filter((r) => inside(r.bounds, end));
    if (under.length === 0) return "no-region";
    const routed = await Promise.all(under.map((r) => manifestExists(r.region)));
    if (!routed.some(Boolean)) coverage = "no-routing";
  }
  return coverage;
}

// Before a route is asked for: an end with no routing data under it is refused, because the engine
// would move it to the nearest road it knows, which may lie in another region tens of kilometres away.
export async function refuseUncoveredEnds(target: HTMLElement, ends: (End | undefined)[]): Promise<boolean> {
  const known = ends.filter((e): e is End => !!e);
  const coverage = await routeCoverage(known).catch(() => undefined);
  if (coverage === undefined || coverage === "covered") return false;
  say(target, `No route. ${describeRouteError(new Error("no routing data under an end of the route"), coverage).headline}`, "error");
  return true;
}

export async function sayRouteError(target: HTMLElement, error: unknown, ends: (End | undefined)[]): Promise<void> {
  const known = ends.filter((e): e is End => !!e);
  const coverage = await routeCoverage(known).catch(() => undefined);
  const problem = describeRouteError(error, coverage);
  if (problem.detail) console.error(`route: ${problem.detail}`);
  say(target, `No route. ${problem.headline}`, "error", problem.detail);
}
