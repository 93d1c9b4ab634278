import { describe, expect, it } from "vitest";
import { readCatalogue } from "./regions";
import { catalogueUrl, dataUrls, eventsUrl, serviceAddresses } from "./services";

const region = { code: "gridton", name: "Gridton", region: "gridton", url: "https://x/y.pmtiles", size_bytes: 10, bounds: { north: 1, south: 0, east: 1, west: 0 } };

describe("catalogue of map regions", () => {
  it("reads a list or an object with regions", () => {
    expect(readCatalogue([region])).toHaveLength(1);
    expect(readCatalogue({ regions: [region] })[0].code).toBe("gridton");
  });

  it("drops entries whose code could leave the map folder or that lack what an install needs", () => {
    const list = readCatalogue([
      region,
      { ...region, code: "../../tovra_data" },
      { ...region, code: "a/b" },
      { ...region, url: undefined },
      { ...region, bounds: undefined },
    ]);
    expect(list.map((r) => r.code)).toEqual(["gridton"]);
  });

  it("uses the code when the region name is missing or unsafe", () => {
    expect(readCatalogue([{ ...region, region: "../x" }])[0].region).toBe("gridton");
    expect(readCatalogue([{ ...region, region: undefined }])[0].region).toBe("gridton");
  });

  it("refuses an answer with no list", () => {
    expect(() => readCatalogue({ nothing: 1 })).toThrow(/no list/);
  });
});

describe("service addresses", () => {
  const storage = (value: string | null) => ({ getItem: () => value });
  it("points every service at one origin when one is set, and ignores anything that is not an origin", () => {
    const a = serviceAddresses(storage("http://127.0.0.1:8765/"));
    expect(a).toEqual({ service: "http://127.0.0.1:8765", maps: "http://127.0.0.1:8765", data: "http://127.0.0.1:8765" });
    expect(serviceAddresses(storage("javascript:alert(1)")).service).toMatch(/^https:/);
    expect(serviceAddresses(storage("http://x/y")).service).toMatch(/^https:/);
  });

  it("builds the addresses of the data host's folders and the services", () => {
    const a = serviceAddresses(storage("http://h:1"));
    const urls = dataUrls(a);
    expect(urls.routing("ohio")).toBe("http://h:1/routing/ohio_routing.tar");
    expect(urls.addressZip("addr_ohio")).toBe("http://h:1/address/addr_ohio.zip");
    expect(urls.poiZip("poi_ohio")).toBe("http://h:1/poi/poi_ohio.zip");
    expect(catalogueUrl(a)).toBe("http://h:1/v1/regions");
    expect(eventsUrl([-77.5, 38, -77, 39.25], a)).toBe("http://h:1/api/v1/events/recent?bbox=-77.5,38,-77,39.25&limit=50");
  });
});
