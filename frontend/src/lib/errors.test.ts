import { describe, expect, it } from "vitest";
import { NativeError } from "../native";
import { ActionableError, DataHostAnswer, describeError, describeRouteError, NO_REGION_HERE, ROUTING_NOT_INSTALLED } from "./errors";

const native = (text: string) => new NativeError("some_command", text);

describe("what a failure means for the person", () => {
  it.each([
    ["Command get_alert_settings not found", /^This build of Tovra Maps does not offer that yet\.$/],
    ["Failed to write file: No space left on device (os error 28)", /^The disk is full: free some space/],
    ["HTTP request failed: Couldn't connect to server: Connection refused", /^The service could not be reached: check the network/],
    ["Request failed: Could not resolve host: data.cdn.example", /^The service could not be reached/],
    ["url not allowed on the configured scope: http://127.0.0.1:8765/v1/regions", /^Tovra Maps may not reach this address/],
    ["Failed to initialize Valhalla actor: Error(\"Failed to load tileset\")", new RegExp(`^${ROUTING_NOT_INSTALLED}\\.$`)],
    ["Routing failed: Error(\"No suitable edges near location\")", /^There is no road near the start or the end: choose points/],
    ["Routing failed: Error(\"No path could be found for input\")", /^No road connects these two points/],
    ["Routing failed: Error(\"Path distance exceeds the max distance limit\")", /^The points are too far apart/],
    ["Failed to initialize Valhalla actor: this build of Tovra Maps has no routing library", /^Routing is not available in this build/],
    ["Checksum mismatch: expected ab, got cd", /^The downloaded file was damaged on the way: download it again\.$/],
    ["Server returned error: 503 Service Unavailable", /^The service answered with an error: try again later/],
    ["JSON Parse error: Unexpected EOF", /^The service sent an empty or unreadable answer/],
    ["storage command failed unexpectedly: database disk image is malformed", /^Tovra Maps could not finish this: try again/],
  ])("%s", (text, headline) => {
    const problem = describeError(native(text));
    expect(problem.headline).toMatch(headline);
    // The library's own words stay available, never as the headline.
    expect(problem.detail).toBe(text);
    expect(problem.headline).not.toContain(text);
  });

  it("keeps the interface's own texts as they are", () => {
    expect(describeError(new Error("Paste the sign-in token of your account first."))).toEqual({
      headline: "Paste the sign-in token of your account first.",
    });
    expect(describeError(new Error("the file is not JSON"))).toEqual({ headline: "the file is not JSON" });
  });

  it("reads a refused or empty answer from the data host as something to try again", () => {
    const problem = describeError(new DataHostAnswer("the map of Gridton", "the answer was empty"));
    expect(problem.headline).toMatch(/^The data host did not send the map of Gridton: try again later\. If it keeps failing, refresh the list/);
    expect(problem.detail).toBe("the answer was empty");
    expect(describeError(new ActionableError("Do this.", "because"))).toEqual({ headline: "Do this.", detail: "because" });
  });
});

describe("a route that could not be found", () => {
  const noEdges = native("Routing failed: Error(\"No suitable edges near location\")");
  it.each([
    ["covered", noEdges, /^There is no road near/],
    [undefined, noEdges, /^There is no road near/],
    ["no-routing", noEdges, new RegExp(`^${ROUTING_NOT_INSTALLED}\\.$`)],
    ["no-region", noEdges, new RegExp(`^${NO_REGION_HERE.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`)],
    ["no-routing", native("Failed to initialize Valhalla actor: this build of Tovra Maps has no routing library"), /^Routing is not available in this build/],
  ] as const)("with ends %s", (coverage, error, headline) => {
    const problem = describeRouteError(error, coverage);
    expect(problem.headline).toMatch(headline);
    expect(problem.detail).toBe(error.message);
  });
});
