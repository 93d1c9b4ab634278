// The interface's side of the HTTP add-on's three-step exchange, against a stand-in that answers in
// the add-on's own shapes: request id, head with a body id, then base64 body pieces.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fromBase64, getJson, httpRequest, MAX_BODY_BYTES, RequestCancelled, toBase64 } from "./http";

type Call = [string, Record<string, unknown> | undefined];
let calls: Call[];
let answers: Record<string, (args: Record<string, unknown> | undefined) => unknown>;

const utf8 = (text: string) => new TextEncoder().encode(text);

function serve(status: number, pieces: string[]) {
  let next = 0;
  answers = {
    "plugin:http|fetch": () => 7,
    "plugin:http|fetch_send": (a) => {
      if (a?.rid !== 7) throw "invalid resource id";
      return { status, statusText: "X", url: "https://final/", headers: [["content-type", "application/json"]], rid: 8 };
    },
    "plugin:http|fetch_read_body": (a) => {
      if (a?.rid !== 8) throw "invalid resource id";
      const data = toBase64(utf8(pieces[next] ?? ""));
      next++;
      return { data, done: next >= pieces.length };
    },
  };
}

beforeEach(() => {
  calls = [];
  vi.stubGlobal("window", {
    __TOVRA__: {
      core: {
        invoke: async (cmd: string, args?: Record<string, unknown>) => {
          calls.push([cmd, args]);
          const answer = answers[cmd];
          if (!answer) throw `unknown command ${cmd}`;
          return answer(args);
        },
      },
    },
  });
});
afterEach(() => vi.unstubAllGlobals());

describe("httpRequest", () => {
  it.each([
    ["one piece", ['{"a":1}']],
    ["several pieces", ['{"a"', ":", "1}"]],
  ])("joins the body sent in %s and reads until done", async (_name, pieces) => {
    serve(200, pieces);
    const answer = await httpRequest("GET", "https://maps.example/regions.json", [["Accept", "application/json"]]);
    expect(answer.ok).toBe(true);
    expect(answer.json()).toEqual({ a: 1 });
    expect(answer.url).toBe("https://final/");
    expect(answer.headers).toEqual([["content-type", "application/json"]]);
    expect(calls[0]).toEqual([
      "plugin:http|fetch",
      { clientConfig: { method: "GET", url: "https://maps.example/regions.json", headers: [["Accept", "application/json"]], data: null } },
    ]);
    expect(calls[1]).toEqual(["plugin:http|fetch_send", { rid: 7 }]);
    const reads = calls.filter(([c]) => c === "plugin:http|fetch_read_body");
    expect(reads).toHaveLength(pieces.length);
    expect(reads.every(([, a]) => a?.rid === 8)).toBe(true);
  });

  it("reads an empty body once", async () => {
    serve(204, [""]);
    const answer = await httpRequest("DELETE", "https://x/");
    expect(answer.body).toHaveLength(0);
    expect(calls.filter(([c]) => c === "plugin:http|fetch_read_body")).toHaveLength(1);
  });

  it("sends a request body as base64 text, bytes intact", async () => {
    serve(200, ["ok"]);
    const bytes = Uint8Array.from([0, 255, 128, 10, 13, 0x7f]);
    await httpRequest("POST", "https://x/", [], bytes);
    const data = (calls[0][1]?.clientConfig as { data: string }).data;
    expect(Array.from(fromBase64(data))).toEqual(Array.from(bytes));
  });

  it("cancels the body when a piece cannot be read", async () => {
    serve(200, ["a", "b"]);
    answers["plugin:http|fetch_read_body"] = () => ({ bytes: [1, 2] });
    answers["plugin:http|fetch_cancel_body"] = () => null;
    await expect(httpRequest("GET", "https://x/")).rejects.toThrow(/unknown shape/);
    expect(calls.at(-1)).toEqual(["plugin:http|fetch_cancel_body", { rid: 8 }]);
  });

  it("passes on the add-on's refusal", async () => {
    answers = { "plugin:http|fetch": () => { throw "url not allowed on the configured scope: https://evil/"; } };
    await expect(httpRequest("GET", "https://evil/")).rejects.toThrow("url not allowed on the configured scope: https://evil/");
  });
});

describe("cancelling", () => {
  it("cancels a request still waiting for its answer when the caller gives up", async () => {
    serve(200, ["late"]);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const send = answers["plugin:http|fetch_send"];
    answers["plugin:http|fetch_send"] = async (a) => {
      await held;
      return send(a);
    };
    answers["plugin:http|fetch_cancel"] = () => null;
    const stop = new AbortController();
    const request = httpRequest("GET", "https://x/list", [], null, stop.signal);
    await vi.waitFor(() => expect(calls.map(([c]) => c)).toContain("plugin:http|fetch_send"));
    stop.abort();
    release();
    await expect(request).rejects.toBeInstanceOf(RequestCancelled);
    expect(calls).toContainEqual(["plugin:http|fetch_cancel", { rid: 7 }]);
    expect(calls.map(([c]) => c)).not.toContain("plugin:http|fetch_read_body");
  });

  it("sends nothing for a caller that gave up before", async () => {
    serve(200, ["x"]);
    const stop = new AbortController();
    stop.abort();
    await expect(httpRequest("GET", "https://x/", [], null, stop.signal)).rejects.toBeInstanceOf(RequestCancelled);
    expect(calls).toEqual([]);
  });

  it("refuses an answer larger than the bound and releases its body", async () => {
    const piece = toBase64(new Uint8Array(4 * 1024 * 1024));
    let sent = 0;
    serve(200, []);
    answers["plugin:http|fetch_read_body"] = () => {
      sent++;
      return { data: piece, done: sent * 4 * 1024 * 1024 > MAX_BODY_BYTES + 8 * 1024 * 1024 };
    };
    answers["plugin:http|fetch_cancel_body"] = () => null;
    await expect(httpRequest("GET", "https://x/huge")).rejects.toThrow(/larger than 32 MB/);
    expect(sent).toBe(MAX_BODY_BYTES / (4 * 1024 * 1024) + 1);
    expect(calls.at(-1)).toEqual(["plugin:http|fetch_cancel_body", { rid: 8 }]);
  });
});

describe("getJson", () => {
  it("fails on a status outside 2xx, after releasing the body", async () => {
    serve(503, ["busy"]);
    await expect(getJson("https://x/list")).rejects.toThrow("https://x/list answered 503");
    expect(calls.filter(([c]) => c === "plugin:http|fetch_read_body")).toHaveLength(1);
  });
});

describe("base64", () => {
  it("round-trips every byte value, past one chunk of the encoder", () => {
    const bytes = new Uint8Array(0x8000 + 300).map((_, i) => i % 256);
    expect(Array.from(fromBase64(toBase64(bytes)))).toEqual(Array.from(bytes));
  });
});
