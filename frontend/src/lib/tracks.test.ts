import { DOMParser } from "@xmldom/xmldom";
import { describe, expect, it } from "vitest";
import { lengthOf, makeTrack, readTrackFile, trackToGpx } from "./tracks";

const parse = (text: string) => new DOMParser().parseFromString(text, "application/xml") as unknown as Document;

const GPX = `<?xml version="1.0"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="38.9" lon="-77.0"><name>Start</name></wpt>
  <trk><name>Morning &amp; walk</name><desc>Along the pond</desc>
    <trkseg>
      <trkpt lat="38.8948" lon="-77.0235"><ele>12.5</ele><time>2026-01-01T10:00:00Z</time></trkpt>
      <trkpt lat="38.8958" lon="-77.0235"><ele>13</ele><time>2026-01-01T10:01:00Z</time></trkpt>
    </trkseg>
    <trkseg>
      <trkpt lat="38.8968" lon="-77.0245"/><trkpt lat="38.8978" lon="-77.0255"/><trkpt lat="38.8988" lon="-77.0265"/>
    </trkseg>
  </trk>
</gpx>`;

const KML = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Creek path</name>
<LineString><coordinates>-77.01,38.90,5 -77.02,38.91,6 -77.03,38.92,7</coordinates></LineString>
</Placemark></Document></kml>`;

describe("reading track files", () => {
  it.each([
    ["walk.gpx", GPX, "Morning & walk", [2, 3], "Along the pond"],
    ["creek.kml", KML, "Creek path", [3], undefined],
    ["unnamed.gpx", GPX.replace("<name>Morning &amp; walk</name>", ""), "unnamed", [2, 3], "Along the pond"],
  ])("%s", (file, text, name, sizes, description) => {
    const read = readTrackFile(text, file, parse);
    expect(read.name).toBe(name);
    expect(read.description).toBe(description);
    expect(read.segments.map((s) => s.length)).toEqual(sizes);
  });

  it("keeps heights and times", () => {
    const [first] = readTrackFile(GPX, "walk.gpx", parse).segments[0];
    expect(first).toEqual({ lat: 38.8948, lon: -77.0235, ele: 12.5, time: "2026-01-01T10:00:00Z" });
  });

  it.each([
    ["notes.txt", "hello", /GPX \(\.gpx\) or KML/],
    ["broken.gpx", "<gpx><trk>", /not readable XML/],
    ["other.gpx", '<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>', /neither GPX nor KML.*svg/],
    ["points.gpx", '<gpx version="1.1"><wpt lat="1" lon="2"/></gpx>', /no track or route line/],
    ["one.gpx", '<gpx version="1.1"><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>', /no track or route line/],
    ["far.gpx", '<gpx version="1.1"><trk><trkseg><trkpt lat="95" lon="2"/><trkpt lat="96" lon="2"/></trkseg></trk></gpx>', /no track or route line/],
  ])("refuses %s", (file, text, why) => {
    expect(() => readTrackFile(text, file, parse)).toThrow(why);
  });

  it("writes GPX that reads back to the same track", () => {
    const track = makeTrack(readTrackFile(GPX, "walk.gpx", parse));
    const again = readTrackFile(trackToGpx(track), "again.gpx", parse);
    expect(again.name).toBe("Morning & walk");
    expect(again.description).toBe("Along the pond");
    expect(again.segments).toEqual(track.segments);
    expect(track.lengthKm).toBeCloseTo(lengthOf(again.segments), 9);
    // about 111 m north, then two diagonal steps of about 141 m and 142 m
    expect(track.lengthKm).toBeGreaterThan(0.38);
    expect(track.lengthKm).toBeLessThan(0.42);
  });

  it("escapes names in the GPX it writes", () => {
    const text = trackToGpx({ name: `<b>"Tom's" & co</b>`, segments: [[{ lat: 1, lon: 2 }, { lat: 1.1, lon: 2 }]] });
    expect(text).toContain("<name>&lt;b&gt;&quot;Tom&apos;s&quot; &amp; co&lt;/b&gt;</name>");
    expect(readTrackFile(text, "x.gpx", parse).name).toBe(`<b>"Tom's" & co</b>`);
  });
});
