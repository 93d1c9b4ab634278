"""Region data for the stand-in service, made from the street grid of the routing fixture.

Writes, for one region: a PMTiles (version 3) archive of Mapbox vector tiles in the layer schema of
the basemap style the interface uses (earth, water, roads, places, pois); the address and places
search databases (SQLite with FTS5) zipped as the data host serves them; the "ADDR" address file;
the gzip-compressed places index; and the routing tiles archive (copied from the fixture).
Everything is plain Python: a tiny protobuf writer for the tiles, Hilbert tile ids for PMTiles.
"""
import gzip
import json
import math
import os
import re
import shutil
import sqlite3
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Inside the repository: a clone on its own has every file the stand-in reads.
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "fixtures", "valhalla"))
EXTENT = 4096


# ------------------------------------------------------------------ the grid

def read_grid(osm_path):
    text = open(osm_path, encoding="utf-8").read()
    nodes = {int(i): (float(lon), float(lat))
             for i, lat, lon in re.findall(r'<node id="(\d+)"[^>]*lat="([-\d.]+)" lon="([-\d.]+)"', text)}
    ways = []
    for body in re.findall(r"<way [^>]*>(.*?)</way>", text, re.S):
        refs = [int(r) for r in re.findall(r'<nd ref="(\d+)"', body)]
        tags = dict(re.findall(r'<tag k="([^"]+)" v="([^"]*)"', body))
        if "highway" in tags and "name" in tags:
            ways.append({"name": tags["name"], "highway": tags["highway"], "points": [nodes[r] for r in refs]})
    return ways


def bounds_of(ways, margin=0.004):
    lons = [p[0] for w in ways for p in w["points"]]
    lats = [p[1] for w in ways for p in w["points"]]
    return {"west": min(lons) - margin, "south": min(lats) - margin, "east": max(lons) + margin, "north": max(lats) + margin}


# ------------------------------------------------------------------ vector tiles

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, wire, payload):
    key = varint((number << 3) | wire)
    if wire == 2:
        return key + varint(len(payload)) + payload
    return key + payload


def zigzag(n):
    return (n << 1) ^ (n >> 31)


def tile_xy(lon, lat, z):
    n = 2 ** z
    x = (lon + 180.0) / 360.0 * n
    r = math.radians(lat)
    y = (1.0 - math.log(math.tan(r) + 1.0 / math.cos(r)) / math.pi) / 2.0 * n
    return x, y


def geometry(kind, rings, z, tx, ty):
    """MVT geometry commands for points, a line or polygon rings in tile coordinates."""
    out = []
    cx = cy = 0
    for ring in rings:
        pts = []
        for lon, lat in ring:
            x, y = tile_xy(lon, lat, z)
            pts.append((int(round((x - tx) * EXTENT)), int(round((y - ty) * EXTENT))))
        if kind == 3 and pts[0] == pts[-1]:
            pts = pts[:-1]
        out.append((1 << 3) | 1)  # MoveTo, 1
        out += [zigzag(pts[0][0] - cx), zigzag(pts[0][1] - cy)]
        cx, cy = pts[0]
        if len(pts) > 1:
            out.append(((len(pts) - 1) << 3) | 2)  # LineTo
            for x, y in pts[1:]:
                out += [zigzag(x - cx), zigzag(y - cy)]
                cx, cy = x, y
        if kind == 3:
            out.append((1 << 3) | 7)  # ClosePath
    return out


def value_bytes(v):
    if isinstance(v, str):
        return field(1, 2, v.encode())
    if isinstance(v, bool):
        return field(7, 0, varint(int(v)))
    if isinstance(v, int) and v >= 0:
        return field(5, 0, varint(v))
    return field(3, 1, struct.pack("<d", float(v)))


def layer(name, features, z, tx, ty):
    keys, values, out = [], [], bytearray()
    for fid, (kind, rings, props) in enumerate(features, 1):
        tags = []
        for k, v in props.items():
            if k not in keys:
                keys.append(k)
            if v not in values:
                values.append(v)
            tags += [keys.index(k), values.index(v)]
        geom = geometry(kind, rings, z, tx, ty)
        feature = (field(1, 0, varint(fid)) + field(2, 2, b"".join(varint(t) for t in tags)) +
                   field(3, 0, varint(kind)) + field(4, 2, b"".join(varint(g) for g in geom)))
        out += field(2, 2, feature)
    body = field(15, 0, varint(2)) + field(1, 2, name.encode()) + bytes(out)
    body += b"".join(field(3, 2, k.encode()) for k in keys)
    body += b"".join(field(4, 2, value_bytes(v)) for v in values)
    body += field(5, 0, varint(EXTENT))
    return field(3, 2, body)


def region_features(ways, box, pois=None):
    w, s, e, n = box["west"], box["south"], box["east"], box["north"]
    earth = [(3, [[(w - 1, s - 1), (e + 1, s - 1), (e + 1, n + 1), (w - 1, n + 1), (w - 1, s - 1)]], {"kind": "earth"})]
    # A pond in the grid's south-east block and a park in its north-west block.
    pond = [(-77.0255, 38.8935), (-77.0215, 38.8935), (-77.0215, 38.8962), (-77.0255, 38.8962), (-77.0255, 38.8935)]
    park = [(-77.0398, 38.9045), (-77.0365, 38.9045), (-77.0365, 38.9075), (-77.0398, 38.9075), (-77.0398, 38.9045)]
    water = [(3, [pond], {"kind": "water", "name": "Grid Pond"})]
    landuse = [(3, [park], {"kind": "park", "name": "Grid Park"})]
    kinds = {"primary": "major_road", "secondary": "major_road"}
    roads = [(2, [w_["points"]], {"kind": kinds.get(w_["highway"], "minor_road"), "kind_detail": w_["highway"],
                                   "name": w_["name"], "min_zoom": 10}) for w_ in ways]
    places = [(1, [[(-77.0300, 38.9000)]], {"kind": "locality", "name": "Gridton", "min_zoom": 4,
                                            "population_rank": 10, "population": 50000})]
    pois = [(1, [[(p["lng"], p["lat"])]], {"kind": p["class"], "name": p["name"], "min_zoom": 12}) for p in (pois or POIS)]
    return {"earth": earth, "landuse": landuse, "water": water, "roads": roads, "places": places, "pois": pois}


def tile(features, z, x, y):
    return b"".join(layer(name, feats, z, x, y) for name, feats in features.items())


# ------------------------------------------------------------------ PMTiles

def zxy_to_tileid(z, x, y):
    acc = ((1 << (z * 2)) - 1) // 3
    a = z - 1
    while a >= 0:
        s = 1 << a
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        acc += ((3 * rx) ^ ry) * s * s
        if ry == 0:
            if rx == 1:
                x = s - 1 - x
                y = s - 1 - y
            x, y = y, x
        x &= s - 1
        y &= s - 1
        a -= 1
    return acc


def directory(entries):
    out = bytearray(varint(len(entries)))
    last = 0
    for tid, _, _ in entries:
        out += varint(tid - last)
        last = tid
    out += b"".join(varint(1) for _ in entries)  # run lengths
    out += b"".join(varint(length) for _, _, length in entries)
    prev_end = None
    for _, offset, length in entries:
        out += varint(0 if offset == prev_end else offset + 1)
        prev_end = offset + length
    return bytes(out)


def write_pmtiles(path, tiles, box, minzoom, maxzoom):
    """tiles: {(z, x, y): mvt bytes}; gzip-compressed tiles, uncompressed directory."""
    ordered = sorted(((zxy_to_tileid(z, x, y), data) for (z, x, y), data in tiles.items()))
    blob = bytearray()
    entries = []
    for tid, data in ordered:
        packed = gzip.compress(data, mtime=0)
        entries.append((tid, len(blob), len(packed)))
        blob += packed
    root = directory(entries)
    meta = json.dumps({"name": "Tovra test region", "vector_layers": [
        {"id": n, "fields": {}} for n in ("earth", "landuse", "water", "roads", "places", "pois")]}).encode()
    root_off = 127
    meta_off = root_off + len(root)
    data_off = meta_off + len(meta)
    header = b"PMTiles" + bytes([3])
    header += struct.pack("<QQQQQQQQ", root_off, len(root), meta_off, len(meta), 0, 0, data_off, len(blob))
    header += struct.pack("<QQQ", len(entries), len(entries), len(entries))
    header += bytes([1, 1, 2, 1, minzoom, maxzoom])  # clustered, no internal compression, gzip tiles, MVT
    e7 = lambda v: int(round(v * 1e7))
    header += struct.pack("<iiii", e7(box["west"]), e7(box["south"]), e7(box["east"]), e7(box["north"]))
    header += bytes([maxzoom - 1]) + struct.pack("<ii", e7((box["west"] + box["east"]) / 2), e7((box["south"] + box["north"]) / 2))
    assert len(header) == 127
    with open(path, "wb") as f:
        f.write(header + root + meta + bytes(blob))


def make_map(path, ways, box, minzoom=0, maxzoom=15, pois=None):
    features = region_features(ways, box, pois)
    tiles = {}
    for z in range(minzoom, maxzoom + 1):
        x0, y0 = tile_xy(box["west"], box["north"], z)
        x1, y1 = tile_xy(box["east"], box["south"], z)
        for x in range(int(x0), int(x1) + 1):
            for y in range(int(y0), int(y1) + 1):
                tiles[(z, x, y)] = tile(features, z, x, y)
    write_pmtiles(path, tiles, box, minzoom, maxzoom)
    return len(tiles)


# ------------------------------------------------------------------ search data

POIS = [
    {"name": "Gridton General Hospital", "class": "hospital", "subclass": "emergency", "lng": -77.0312, "lat": 38.8985},
    {"name": "Main Street Shelter", "class": "shelter", "subclass": "emergency", "lng": -77.0290, "lat": 38.9010},
    {"name": "100% Pure Water Depot", "class": "shop", "subclass": "water", "lng": -77.0335, "lat": 38.8950},
]


def house_ranges(index):
    """Each block of a street holds 100 numbers: odd on the left, even on the right."""
    base = index * 100
    return base + 1, base + 99, base + 2, base + 98


# The tables of the data host's search databases (the benchmarks make larger ones with the same).
ADDRESS_SCHEMA = """
    CREATE TABLE streets (id INTEGER PRIMARY KEY, name TEXT, name_norm TEXT);
    CREATE VIRTUAL TABLE street_fts USING fts5(name);
    CREATE TABLE segments (street_id INTEGER, l_from INTEGER, l_to INTEGER, r_from INTEGER, r_to INTEGER,
                           l_parity INTEGER, r_parity INTEGER, zip_l INTEGER, zip_r INTEGER, geom BLOB);
"""
POI_SCHEMA = """
    CREATE TABLE pois (id INTEGER PRIMARY KEY, name TEXT, lng REAL, lat REAL, class TEXT, subclass TEXT, source TEXT);
    CREATE VIRTUAL TABLE poi_fts USING fts5(name);
"""


def make_address_db(path, ways):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(ADDRESS_SCHEMA)
    for sid, way in enumerate(ways, 1):
        db.execute("INSERT INTO streets VALUES (?, ?, ?)", (sid, way["name"], way["name"].upper()))
        db.execute("INSERT INTO street_fts (rowid, name) VALUES (?, ?)", (sid, way["name"].upper()))
        for block in range(len(way["points"]) - 1):
            pts = way["points"][block:block + 2]
            geom = b"".join(struct.pack("<ff", lon, lat) for lon, lat in pts)
            db.execute("INSERT INTO segments VALUES (?, ?, ?, ?, ?, 1, 2, 20001, 20001, ?)",
                       (sid, *house_ranges(block + 1), geom))
    db.commit()
    db.close()


def make_poi_db(path, pois=None):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.executescript(POI_SCHEMA)
    for pid, p in enumerate(pois or POIS, 1):
        db.execute("INSERT INTO pois VALUES (?, ?, ?, ?, ?, ?, 'test')", (pid, p["name"], p["lng"], p["lat"], p["class"], p["subclass"]))
        db.execute("INSERT INTO poi_fts (rowid, name) VALUES (?, ?)", (pid, p["name"]))
    db.commit()
    db.close()


def make_addr_file(path, ways):
    records = bytearray()
    index = []
    for way in sorted(ways, key=lambda w: w["name"].upper()):
        offset = 18 + len(records)
        blocks = len(way["points"]) - 1
        for block in range(blocks):
            pts = way["points"][block:block + 2]
            records += struct.pack("<IIIIBBIIIIH", *house_ranges(block + 1), 1, 2, 20001, 20001, 0, 0, len(pts))
            records += b"".join(struct.pack("<ff", lon, lat) for lon, lat in pts)
        key = way["name"].upper().encode()
        name = way["name"].encode()
        index.append(bytes([len(key)]) + key + bytes([len(name)]) + name + struct.pack("<QH", offset, blocks))
    header = b"ADDR" + struct.pack("<HIQ", 1, len(index), 18 + len(records))
    with open(path, "wb") as f:
        f.write(header + bytes(records) + b"".join(index))


def zip_db(db_path, zip_path):
    with zipfile.ZipFile(zip_path, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(db_path, os.path.basename(db_path))


# ------------------------------------------------------------------ one region, everything

REGION = {"code": "gridton", "name": "Gridton (test region)", "region": "gridton"}

# A second region for searches across regions: the same grid 0.1 degree (11 km) further north, with
# avenues named after rivers, its own main street and places. Numbered streets are in both.
SECOND_REGION = {"code": "riverton", "name": "Riverton (test region)", "region": "riverton", "north_shift": 0.1,
                 "renames": {"Main Street": "Market Street", "Adams Avenue": "Hudson Avenue",
                             "Bates Avenue": "Ohio Avenue", "Clark Avenue": "Platte Avenue",
                             "Dover Avenue": "Snake Avenue", "Elm Avenue": "Yukon Avenue"},
                 "pois": [{"name": "Riverton Fire Station", "class": "fire_station", "subclass": "emergency",
                           "lng": -77.0312, "lat": 38.9985},
                          {"name": "Riverton Library", "class": "library", "subclass": "", "lng": -77.0290, "lat": 39.0010}]}


def region_ways(region=REGION):
    """The named streets of a region: the routing fixture's grid, moved and renamed for a second region."""
    ways = read_grid(os.path.join(FIXTURES, "grid.osm"))
    shift, renames = region.get("north_shift", 0.0), region.get("renames", {})
    return [dict(w, name=renames.get(w["name"], w["name"]), points=[(lon, lat + shift) for lon, lat in w["points"]])
            for w in ways]


def region_pois(region=REGION):
    return region.get("pois", POIS)


def make_region(out_dir, region=REGION):
    """Writes the files of one region under out_dir in the data host's layout; returns the catalogue entry."""
    ways = region_ways(region)
    pois = region_pois(region)
    box = bounds_of(ways)
    for folder in ("map-tiles", "routing", "address", "poi", "work"):
        os.makedirs(os.path.join(out_dir, folder), exist_ok=True)
    code, name = region["code"], region["region"]
    map_file = os.path.join(out_dir, "map-tiles", f"{code}.pmtiles")
    make_map(map_file, ways, box, pois=pois)
    shutil.copyfile(os.path.join(FIXTURES, "grid_routing.tar"), os.path.join(out_dir, "routing", f"{name}_routing.tar"))
    addr_db = os.path.join(out_dir, "work", f"addr_{name}.db")
    make_address_db(addr_db, ways)
    zip_db(addr_db, os.path.join(out_dir, "address", f"addr_{name}.zip"))
    poi_db = os.path.join(out_dir, "work", f"poi_{name}.db")
    make_poi_db(poi_db, pois)
    zip_db(poi_db, os.path.join(out_dir, "poi", f"poi_{name}.zip"))
    make_addr_file(os.path.join(out_dir, "address", f"{name}.addr.bin"), ways)
    with gzip.open(os.path.join(out_dir, "poi", f"{name}.poi.json.gz"), "wt") as f:
        json.dump(pois, f)
    size = lambda *parts: sum(os.path.getsize(os.path.join(out_dir, *p.split("/"))) for p in parts)
    return {"code": code, "name": region["name"], "region": name, "size_bytes": os.path.getsize(map_file),
            "search_size_bytes": size(f"address/addr_{name}.zip", f"poi/poi_{name}.zip"),
            "routing_size_bytes": size(f"routing/{name}_routing.tar"),
            "bounds": {k: round(v, 6) for k, v in box.items()}, "path": f"/map-tiles/{code}.pmtiles"}
