// This computer's position, where the system gives one (WebKitGTK asks the location service,
// GeoClue; the program allows its own pages to ask). Every way of not getting one is said plainly.

export interface Position {
  lat: number;
  lon: number;
  accuracyM: number;
}

export const POSITION_TIMEOUT_MS = 20_000;

export class NoPosition extends Error {}

// The texts for the geolocation error codes (1 refused, 2 unavailable, 3 time-out).
export function noPositionText(code: number | undefined): string {
  switch (code) {
    case 1:
      return "Tovra Maps may not read this computer’s position: allow location access for it in the system’s privacy settings.";
    case 3:
      return "No position arrived in time. Try again, or click your place on the map.";
    default:
      return "This computer does not know where it is (no location service or receiver). Click your place on the map instead.";
  }
}

export function currentPosition(timeoutMs = POSITION_TIMEOUT_MS): Promise<Position> {
  return new Promise((resolve, reject) => {
    if (typeof navigator === "undefined" || !("geolocation" in navigator)) {
      reject(new NoPosition(noPositionText(2)));
      return;
    }
    // The watchdog covers a location service that never answers at all.
    let settled = false;
    const watchdog = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(new NoPosition(noPositionText(3)));
    }, timeoutMs + 2000);
    navigator.geolocation.getCurrentPosition(
      (p) => {
        if (settled) return;
        settled = true;
        clearTimeout(watchdog);
        resolve({ lat: p.coords.latitude, lon: p.coords.longitude, accuracyM: p.coords.accuracy });
      },
      (error) => {
        if (settled) return;
        settled = true;
        clearTimeout(watchdog);
        reject(new NoPosition(noPositionText(error.code)));
      },
      { enableHighAccuracy: false, timeout: timeoutMs, maximumAge: 60_000 },
    );
  });
}
