import { describe, expect, it } from "vitest";
import { catalogueUrl, dataUrls, serviceAddresses } from "./services";

const storage = (items: Record<string, string>) => ({ getItem: (k: string) => items[k] ?? null });

describe("serviceAddresses", () => {
  it.each([
    ["nothing set: the built-in hosts", {}, { maps: "https://api.maptiles.example", data: "https://data.cdn.example" }],
    ["one base for all", { "tovra.serviceBase": "https://a.example/" }, { service: "https://a.example", maps: "https://a.example", data: "https://a.example" }],
    ["the data host apart", { "tovra.serviceBase": "https://a.example", "tovra.dataBase": "http://127.0.0.1:9" }, { maps: "https://a.example", data: "http://127.0.0.1:9" }],
    ["the data host alone", { "tovra.dataBase": "http://127.0.0.1:9" }, { maps: "https://api.maptiles.example", data: "http://127.0.0.1:9" }],
    ["a base with a path is ignored", { "tovra.serviceBase": "https://a.example/x", "tovra.dataBase": "ftp://b" }, { maps: "https://api.maptiles.example", data: "https://data.cdn.example" }],
  ])("%s", (_name, items, expected) => {
    expect(serviceAddresses(storage(items))).toMatchObject(expected);
  });

  it("builds the catalogue and data addresses from them", () => {
    const a = serviceAddresses(storage({ "tovra.serviceBase": "https://m.example", "tovra.dataBase": "http://127.0.0.1:9" }));
    expect(catalogueUrl(a)).toBe("https://m.example/v1/regions");
    expect(dataUrls(a).routing("gridton")).toBe("http://127.0.0.1:9/routing/gridton_routing.tar");
  });
});
