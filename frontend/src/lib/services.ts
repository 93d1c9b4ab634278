// Addresses of the maker's service, the map service and the data host. They are build settings
// (VITE_TOVRA_* variables at `npm run build`); `localStorage["tovra.serviceBase"]` points all
// three at one other origin, which is how a build is shown against the stand-in service, and
// `localStorage["tovra.dataBase"]` then points the data host alone elsewhere (the region files are
// fetched natively, not through the HTTP add-on, so a test serves them from a plain loopback origin).
const env = import.meta.env as Record<string, string | undefined>;

export interface ServiceAddresses {
  service: string; // the maker's service: events, alerts
  maps: string; // the map service: catalogue of map regions
  data: string; // the data host: region files, search databases, routing tiles
}

const defaults: ServiceAddresses = {
  service: env.VITE_TOVRA_SERVICE_ORIGIN ?? "https://api.tovra-maps.example",
  maps: env.VITE_TOVRA_MAPS_ORIGIN ?? "https://api.maptiles.example",
  data: env.VITE_TOVRA_DATA_ORIGIN ?? "https://data.cdn.example",
};

export function serviceAddresses(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): ServiceAddresses {
  const origin = (key: string) => {
    const base = storage?.getItem(key)?.trim().replace(/\/+$/, "");
    return base && /^https?:\/\/[^/]+$/.test(base) ? base : undefined;
  };
  const base = origin("tovra.serviceBase");
  const chosen = base ? { service: base, maps: base, data: base } : { ...defaults };
  chosen.data = origin("tovra.dataBase") ?? chosen.data;
  return chosen;
}

// Folders of the data host.
export const dataUrls = (a: ServiceAddresses = serviceAddresses()) => ({
  routing: (region: string) => `${a.data}/routing/${region}_routing.tar`,
  addressZip: (name: string) => `${a.data}/address/${name}.zip`,
  poiZip: (name: string) => `${a.data}/poi/${name}.zip`,
  addressFile: (region: string) => `${a.data}/address/${region}.addr.bin`,
  poiIndex: (region: string) => `${a.data}/poi/${region}.poi.json.gz`,
});

export const catalogueUrl = (a: ServiceAddresses = serviceAddresses()) => `${a.maps}/v1/regions`;
// Recent events in a box (west, south, east, north), as the alert loop asks for them.
export const eventsUrl = (box: [number, number, number, number], a: ServiceAddresses = serviceAddresses()) =>
  `${a.service}/api/v1/events/recent?bbox=${box.join(",")}&limit=50`;
// The alerts sent to the person's account, read with their sign-in token.
export const alertHistoryUrl = (a: ServiceAddresses = serviceAddresses()) => `${a.service}/api/v1/alerts/history?per_page=50`;
// The service answers here while it is reachable.
export const healthUrl = (a: ServiceAddresses = serviceAddresses()) => `${a.service}/api/v1/health`;
