#!/usr/bin/env python3
"""A state-sized search region for the search benchmarks, with the tables and full-text indexes of
the stand-in data host (tests/standin/fixtures.py):

  make_region.py OUT_DIR

writes OUT_DIR/addr_bench.db (100,000 streets, 250,000 segments: about 1,000,000 addresses at four
houses per block face pair, house ranges per block as the stand-in has them), OUT_DIR/poi_bench.db
(100,000 places) and OUT_DIR/addr_bench_trigram.db (the street names again, in an FTS5 table with
the trigram tokenizer: a candidate the data host does not ship, measured beside ours). Names come
from a vocabulary of 30,000 made-up words and 150 common ones; "Main Street", "Elm Avenue" and the
other common names recur in many towns, as they do in a state. Deterministic (seeded); a file
already made with the same parameters is kept.
"""
import json
import os
import random
import sqlite3
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "standin"))
import fixtures  # noqa: E402

PARAMS = {"streets": 100_000, "segments": 250_000, "pois": 100_000, "towns": 400, "words": 30_000,
          "common_streets": 200, "towns_per_common_street": 20, "box": [-110.0, 35.0, -105.0, 39.0], "seed": 7,
          "version": 1}

COMMON = """MAIN ELM OAK MAPLE PINE CEDAR PARK LAKE HILL CHURCH MILL SPRING RIVER WASHINGTON LINCOLN JEFFERSON
MADISON JACKSON FRANKLIN HIGH SCHOOL MARKET WATER BRIDGE CENTER UNION BROAD FRONT WALNUT CHESTNUT SPRUCE
WILLOW BIRCH ASH HICKORY POPLAR LAUREL MAGNOLIA DOGWOOD SYCAMORE CHERRY PEACH APPLE ORCHARD MEADOW VALLEY
RIDGE SUMMIT FOREST GROVE GARDEN SUNSET SUNRISE HIGHLAND LAKEVIEW RIVERSIDE FAIRVIEW PLEASANT PROSPECT
COLLEGE ACADEMY STATION RAILROAD DEPOT CANAL HARBOR BAY OCEAN BEACH SHORE CLIFF ROCK STONE SAND CLAY
IRON COPPER SILVER GOLD ADAMS MONROE HARRISON TYLER POLK TAYLOR PIERCE GRANT HAYES GARFIELD ARTHUR
CLEVELAND MCKINLEY ROOSEVELT WILSON KENNEDY KING LEE DAVIS JOHNSON SMITH BROWN JONES MILLER MOORE CLARK
LEWIS WALKER HALL ALLEN YOUNG WRIGHT SCOTT GREEN BAKER NELSON CARTER MITCHELL ROBERTS TURNER PHILLIPS
CAMPBELL PARKER EVANS EDWARDS COLLINS STEWART MORRIS ROGERS REED COOK MORGAN BELL MURPHY BAILEY COOPER
RICHARDSON COX HOWARD WARD PETERSON GRAY JAMES WATSON BROOKS KELLY SANDERS PRICE BENNETT WOOD BARNES ROSS
HENDERSON COLEMAN JENKINS PERRY POWELL LONG PATTERSON HUGHES FLORES""".split()

SUFFIXES = ["STREET"] * 6 + ["AVENUE"] * 4 + ["ROAD"] * 4 + ["DRIVE"] * 3 + ["LANE"] * 2 + \
    ["COURT", "WAY", "PLACE", "BOULEVARD", "CIRCLE", "TRAIL", "TERRACE", "PARKWAY", "LOOP", "HIGHWAY"]
DIRECTIONS = ["NORTH", "SOUTH", "EAST", "WEST"]
PLACE_KINDS = [("PHARMACY", "pharmacy"), ("MARKET", "shop"), ("SCHOOL", "school"), ("CLINIC", "clinic"),
               ("HOSPITAL", "hospital"), ("SHELTER", "shelter"), ("LIBRARY", "library"), ("CHURCH", "place_of_worship"),
               ("FIRE STATION", "fire_station"), ("PARK", "park"), ("CAFE", "cafe"), ("DINER", "restaurant"),
               ("HARDWARE", "shop"), ("BANK", "bank"), ("MOTEL", "hotel"), ("GAS STATION", "fuel")]


def made_up_words(rng, count):
    onsets = "B BR C CH CL CR D DR F FL G GR H J K L M N P PR R S SH ST T TR V W Z".split()
    vowels = "A E I O U AI EA OU".split()
    codas = ["", "", "N", "R", "L", "S", "T", "ND", "RN", "LL", "CK", "TON", "VILLE", "WOOD", "FORD", "DALE"]
    out, seen = [], set(COMMON)
    while len(out) < count:
        syllables = rng.choice((1, 2, 2, 3))
        word = "".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(syllables)) + rng.choice(codas)
        if 3 <= len(word) <= 14 and word not in seen:
            seen.add(word)
            out.append(word)
    return out


def title(upper):
    return " ".join(w.capitalize() for w in upper.split())


def street_names(rng, vocabulary, count):
    names = [f"{w} {s}" for w in COMMON[:40] for s in ("STREET", "AVENUE", "ROAD", "DRIVE", "LANE")][:PARAMS["common_streets"]]
    seen = set(names)
    while len(names) < count:
        parts = []
        if rng.random() < 0.1:
            parts.append(rng.choice(DIRECTIONS))
        parts.append(rng.choice(COMMON) if rng.random() < 0.15 else rng.choice(vocabulary))
        if rng.random() < 0.2:
            parts.append(rng.choice(vocabulary))
        parts.append(rng.choice(SUFFIXES))
        name = " ".join(parts)
        if name not in seen:
            seen.add(name)
            names.append(name)
    return names


def make(out_dir):
    rng = random.Random(PARAMS["seed"])
    west, south, east, north = PARAMS["box"]
    towns = [(rng.uniform(west, east), rng.uniform(south, north)) for _ in range(PARAMS["towns"])]
    vocabulary = made_up_words(rng, PARAMS["words"])
    names = street_names(rng, vocabulary, PARAMS["streets"])

    # Segments per street: the common names in many towns, the others 1 to 3 pieces in one town;
    # the rest of the 250,000 goes to random streets as extra blocks.
    runs = []  # (street id, town, first block, blocks)
    common = PARAMS["common_streets"]
    for sid in range(1, common + 1):
        for town in rng.sample(range(len(towns)), PARAMS["towns_per_common_street"]):
            runs.append([sid, town, 1, 5])
    for sid in range(common + 1, len(names) + 1):
        runs.append([sid, rng.randrange(len(towns)), 1, rng.choice((1, 2, 2, 3))])
    total = sum(r[3] for r in runs)
    while total < PARAMS["segments"]:
        run = runs[rng.randrange(common * PARAMS["towns_per_common_street"], len(runs))]
        run[3] += 1
        total += 1

    addr = os.path.join(out_dir, "addr_bench.db")
    trigram = os.path.join(out_dir, "addr_bench_trigram.db")
    for path in (addr, trigram):
        if os.path.exists(path):
            os.remove(path)
    db = sqlite3.connect(addr)
    db.executescript(fixtures.ADDRESS_SCHEMA)
    db.executemany("INSERT INTO streets VALUES (?, ?, ?)", ((i, title(n), n) for i, n in enumerate(names, 1)))
    db.executemany("INSERT INTO street_fts (rowid, name) VALUES (?, ?)", enumerate(names, 1))

    def segments():
        for sid, town, first, blocks in runs:
            lon0, lat0 = towns[town]
            lon = lon0 + rng.uniform(-0.05, 0.05)
            lat = lat0 + rng.uniform(-0.05, 0.05)
            dlon, dlat = (0.0012, 0.0) if rng.random() < 0.5 else (0.0, 0.0009)
            zip_code = 80000 + town
            for b in range(first, first + blocks):
                a = (lon + dlon * (b - 1), lat + dlat * (b - 1))
                z = (lon + dlon * b, lat + dlat * b)
                geom = struct.pack("<ffff", a[0], a[1], z[0], z[1])
                yield (sid, *fixtures.house_ranges(b), 1, 2, zip_code, zip_code, geom)

    db.executemany("INSERT INTO segments VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", segments())
    db.commit()
    db.close()

    db = sqlite3.connect(trigram)
    db.executescript("CREATE TABLE streets (id INTEGER PRIMARY KEY, name TEXT, name_norm TEXT);"
                     "CREATE VIRTUAL TABLE street_trigram USING fts5(name, tokenize='trigram');")
    db.executemany("INSERT INTO streets VALUES (?, ?, ?)", ((i, title(n), n) for i, n in enumerate(names, 1)))
    db.executemany("INSERT INTO street_trigram (rowid, name) VALUES (?, ?)", enumerate(names, 1))
    db.commit()
    db.close()

    poi = os.path.join(out_dir, "poi_bench.db")
    if os.path.exists(poi):
        os.remove(poi)
    db = sqlite3.connect(poi)
    db.executescript(fixtures.POI_SCHEMA)
    rows = []
    for pid in range(1, PARAMS["pois"] + 1):
        kind, cls = rng.choice(PLACE_KINDS)
        word = rng.choice(COMMON) if rng.random() < 0.3 else rng.choice(vocabulary)
        lon0, lat0 = rng.choice(towns)
        rows.append((pid, title(f"{word} {kind}"), lon0 + rng.uniform(-0.05, 0.05), lat0 + rng.uniform(-0.05, 0.05),
                     cls, "", "bench"))
    db.executemany("INSERT INTO pois VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    db.executemany("INSERT INTO poi_fts (rowid, name) VALUES (?, ?)", ((r[0], r[1]) for r in rows))
    db.commit()
    db.close()
    # Where the benchmark stands: the middle of the first town that has a Main Street.
    main_town = next(town for sid, town, _, _ in runs if sid == 1)
    with open(os.path.join(out_dir, "region.json"), "w") as f:
        json.dump({"params": PARAMS, "centre": {"lon": towns[main_town][0], "lat": towns[main_town][1]},
                   "streets": len(names), "segments": total, "pois": PARAMS["pois"]}, f)


def main():
    out_dir = os.path.abspath(sys.argv[1])
    os.makedirs(out_dir, exist_ok=True)
    stamp = os.path.join(out_dir, "region.json")
    try:
        if json.load(open(stamp))["params"] == PARAMS:
            print(f"search region already made in {out_dir}")
            return
    except (OSError, ValueError, KeyError):
        pass
    if os.path.exists(stamp):
        os.remove(stamp)
    make(out_dir)
    print(f"search region made in {out_dir}")


if __name__ == "__main__":
    main()
