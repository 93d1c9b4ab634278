// Times as a person reads them: in their own time zone and language, never as raw ISO text; and
// what is left of a download.

export interface TimeOptions {
  locale?: string | string[];
  timeZone?: string; // the system's own when absent
}

// A moment given as ISO text or milliseconds since the epoch. Text that names no moment is shown
// as it came (so nothing is hidden), an absent one as "time not given".
export function formatLocalTime(value: string | number | null | undefined, options: TimeOptions = {}): string {
  if (value === null || value === undefined || value === "") return "time not given";
  const moment = typeof value === "number" ? new Date(value) : new Date(value.trim());
  if (Number.isNaN(moment.getTime())) return String(value);
  return new Intl.DateTimeFormat(options.locale, { dateStyle: "medium", timeStyle: "short", timeZone: options.timeZone }).format(moment);
}

// Seconds left from what is still to come and the speed so far; undefined while it cannot be said.
export function secondsLeft(totalBytes: number, doneBytes: number, bytesPerSecond: number): number | undefined {
  if (!(totalBytes > 0) || !(bytesPerSecond > 0) || !Number.isFinite(bytesPerSecond)) return undefined;
  return Math.max(0, totalBytes - doneBytes) / bytesPerSecond;
}

export function formatTimeLeft(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 1) return "almost done";
  if (seconds < 60) return "less than a minute left";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest ? `about ${hours} h ${rest} min left` : `about ${hours} h left`;
}
