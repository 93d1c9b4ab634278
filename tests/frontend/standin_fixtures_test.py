#!/usr/bin/env python3
"""The stand-in's region maker writes what the real readers accept: SQLite opens its search
databases and finds through FTS5 what the interface asks for; its PMTiles header holds sections that
fit the file and its tile ids follow the Hilbert order of the format; the ADDR file indexes every street."""
import json
import os
import sqlite3
import ssl
import struct
import sys
import tempfile
import unittest
import urllib.request
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standin"))
import fixtures  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))


class RegionFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.entry = fixtures.make_region(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir.name, *parts)

    def test_pmtiles_header_fits_the_file(self):
        data = open(self.path("map-tiles", "gridton.pmtiles"), "rb").read()
        self.assertEqual(data[:8], b"PMTiles\x03")
        sections = struct.unpack_from("<8Q", data, 8)
        ends = [sections[i] + sections[i + 1] for i in range(0, 8, 2)]
        self.assertEqual(max(ends), len(data))
        self.assertEqual(self.entry["size_bytes"], len(data))

    def test_hilbert_tile_ids(self):
        # Known ids of the format: z0 is 0, z1 runs 1..4 along the curve, z2 starts at 5.
        cases = [((0, 0, 0), 0), ((1, 0, 0), 1), ((1, 0, 1), 2), ((1, 1, 1), 3), ((1, 1, 0), 4), ((2, 0, 0), 5),
                 ((2, 1, 0), 6), ((2, 1, 1), 7), ((2, 0, 1), 8), ((2, 3, 0), 20)]
        for (z, x, y), tid in cases:
            self.assertEqual(fixtures.zxy_to_tileid(z, x, y), tid, (z, x, y))
        ids = {fixtures.zxy_to_tileid(3, x, y) for x in range(8) for y in range(8)}
        self.assertEqual(ids, set(range(21, 85)))

    def test_search_databases_answer_the_interfaces_statements(self):
        with zipfile.ZipFile(self.path("address", "addr_gridton.zip")) as z:
            self.assertEqual(z.namelist(), ["addr_gridton.db"])
        db = sqlite3.connect(self.path("work", "addr_gridton.db"))
        self.assertEqual(db.execute("SELECT name FROM streets WHERE name_norm = ?", ("MAIN STREET",)).fetchall(),
                         [("Main Street",)])
        found = db.execute("SELECT s.name FROM street_fts f JOIN streets s ON s.id = f.rowid WHERE street_fts MATCH ? "
                           "ORDER BY rank LIMIT ?", ('"MAI"*', 5)).fetchall()
        self.assertIn(("Main Street",), found)
        poi = sqlite3.connect(self.path("work", "poi_gridton.db"))
        rows = poi.execute("SELECT * FROM pois WHERE name LIKE ? ESCAPE '\\' COLLATE NOCASE LIMIT ?", ("%100\\%%", 10)).fetchall()
        self.assertEqual([r[1] for r in rows], ["100% Pure Water Depot"])

    def test_address_file_indexes_every_street_in_order(self):
        data = open(self.path("address", "gridton.addr.bin"), "rb").read()
        self.assertEqual(data[:4], b"ADDR")
        _, count, index = struct.unpack_from("<HIQ", data, 4)
        keys = []
        at = index
        for _ in range(count):
            n = data[at]
            keys.append(data[at + 1:at + 1 + n].decode())
            at += 1 + n
            at += 1 + data[at] + 10
        self.assertEqual(at, len(data))
        self.assertEqual(keys, sorted(keys))
        self.assertIn("MAIN STREET", keys)


class TlsListener(unittest.TestCase):
    """The stand-in's https port serves what its plain port serves, under the test's own certificate;
    the catalogue's file addresses stay on the plain origin, where the native downloads fetch them."""

    def test_catalogue_over_https_with_the_test_ca_only(self):
        from harness import make_pki
        from server import StandIn
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as pki:
            standin = StandIn(root).start()
            try:
                ca, cert, key = make_pki(pki, ["localhost"])
                port = standin.serve_https(cert, key)
                trusted = ssl.create_default_context(cafile=ca)
                with urllib.request.urlopen(f"https://localhost:{port}/v1/regions", context=trusted, timeout=30) as r:
                    regions = json.load(r)["regions"]
                self.assertEqual(regions[0]["url"], standin.base + "/map-tiles/gridton.pmtiles")
                self.assertEqual(standin.https_requests, ["/v1/regions"])
                with self.assertRaises(urllib.error.URLError) as refused:
                    urllib.request.urlopen(f"https://localhost:{port}/v1/regions", context=ssl.create_default_context(),
                                           timeout=30)
                self.assertIsInstance(refused.exception.reason, ssl.SSLCertVerificationError)
            finally:
                standin.stop()


class ServiceAnswers(unittest.TestCase):
    """What the pages read from the stand-in: the account's alerts only with its bearer token, and a
    catalogue whose version the test can raise."""

    @classmethod
    def setUpClass(cls):
        from server import StandIn
        cls.dir = tempfile.TemporaryDirectory()
        cls.standin = StandIn(cls.dir.name).start()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()
        cls.dir.cleanup()

    def get(self, path, headers=None):
        request = urllib.request.Request(self.standin.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def test_alert_history_needs_the_accounts_token(self):
        from server import ACCOUNT_TOKEN
        for headers, status in [({}, 401), ({"Authorization": "Bearer wrong"}, 401),
                                ({"Authorization": ACCOUNT_TOKEN}, 401),
                                ({"Authorization": f"Bearer {ACCOUNT_TOKEN}"}, 200)]:
            with self.subTest(headers=headers):
                code, body = self.get("/api/v1/alerts/history?per_page=50", headers)
                self.assertEqual(code, status)
                self.assertEqual(bool(body.get("alerts")), status == 200)
        self.assertEqual(self.standin.history_authorizations[-1], f"Bearer {ACCOUNT_TOKEN}")

    def test_raised_version_shows_in_the_catalogue(self):
        before = self.get("/v1/regions")[1]["regions"][0]["version"]
        urllib.request.urlopen(urllib.request.Request(self.standin.base + "/_control/raise-version", method="POST"),
                               timeout=30).close()
        self.assertEqual(self.get("/v1/regions")[1]["regions"][0]["version"], before + 1)


if __name__ == "__main__":
    unittest.main()
