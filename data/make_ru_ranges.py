#!/usr/bin/env python3
"""Writes the Russian address ranges (ru_address_ranges.txt) from npm's geoip-country package.

The package carries MaxMind's GeoLite2 country ranges, refreshed twice a week, as two sorted
tables of fixed-size records: data/geoip-country.dat (IPv4: first and last address as 32-bit
big-endian numbers, then the two-letter country code) and data/geoip-country6.dat (IPv6: the upper
64 bits of the first and of the last address, big-endian, then the code). A range may cover any
span, so each is cut into the prefixes that exactly cover it.

Usage: make_ru_ranges.py [--package DIR] [--out ru_address_ranges.txt]
Without --package the newest geoip-country is fetched from the npm registry into a temporary
folder (`npm pack`); nothing else is downloaded.
"""
import argparse
import datetime
import ipaddress
import json
import pathlib
import struct
import subprocess
import sys
import tarfile
import tempfile

COUNTRY = "RU"
MAX_V4_PREFIX = 26
MAX_V6_PREFIX = 48

# Addresses whose country is well known, to catch a changed record layout or a damaged file.
ANCHORS = {
    "77.88.8.8": "RU", "87.250.250.242": "RU", "213.180.204.62": "RU", "2a02:6b8::2:242": "RU",
    "193.0.6.139": "NL", "212.58.244.22": "GB", "133.1.1.1": "JP",
}


def read_table(path, width):
    """(first, last, code) records of a table whose numbers are `width` bytes wide."""
    data = pathlib.Path(path).read_bytes()
    size = 2 * width + 2
    if len(data) == 0 or len(data) % size:
        sys.exit(f"{path}: {len(data)} bytes is not a whole number of {size}-byte records")
    fmt = ">II2s" if width == 4 else ">QQ2s"
    out = [(a, b, c.decode("ascii")) for a, b, c in struct.iter_unpack(fmt, data)]
    if any(b < a for a, b, _ in out) or any(out[i][0] <= out[i - 1][1] for i in range(1, len(out))):
        sys.exit(f"{path}: the ranges are not sorted and disjoint")
    return out


def lookup(table, value):
    lo, hi = 0, len(table)
    while lo < hi:
        mid = (lo + hi) // 2
        if table[mid][1] < value:
            lo = mid + 1
        else:
            hi = mid
    if lo < len(table) and table[lo][0] <= value <= table[lo][1]:
        return table[lo][2]
    return "?"


def fetch_package(workdir):
    """Downloads the newest geoip-country tarball into workdir and returns its package folder."""
    name = subprocess.run(["npm", "pack", "--silent", "geoip-country@latest"], cwd=workdir,
                          capture_output=True, text=True, check=True).stdout.strip().splitlines()[-1]
    with tarfile.open(pathlib.Path(workdir) / name) as tar:
        # The "data" filter refuses links and paths that leave the folder, where Python has it.
        if hasattr(tarfile, "data_filter"):
            tar.extractall(workdir, filter="data")
        else:
            tar.extractall(workdir)
    return pathlib.Path(workdir) / "package"


def networks(table, bits, shift, wanted):
    """The prefixes that exactly cover the wanted country's ranges (IPv6 rows hold 64 bits)."""
    cls = ipaddress.IPv4Address if bits == 32 else ipaddress.IPv6Address
    for first, last, code in table:
        if code == wanted:
            lo = cls(first << shift)
            hi = cls((last << shift) | ((1 << shift) - 1))
            yield from ipaddress.summarize_address_range(lo, hi)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--package", help="an unpacked geoip-country package folder")
    ap.add_argument("--out", default=str(pathlib.Path(__file__).with_name("ru_address_ranges.txt")))
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        pkg = pathlib.Path(args.package) if args.package else fetch_package(tmp)
        meta = json.loads((pkg / "package.json").read_text())
        v4 = read_table(pkg / "data" / "geoip-country.dat", 4)
        v6 = read_table(pkg / "data" / "geoip-country6.dat", 8)

    for addr, want in ANCHORS.items():
        ip = ipaddress.ip_address(addr)
        got = lookup(v4, int(ip)) if ip.version == 4 else lookup(v6, int(ip) >> 64)
        if got != want:
            sys.exit(f"anchor {addr}: expected {want}, the data says {got}")

    nets4 = ipaddress.collapse_addresses(networks(v4, 32, 0, COUNTRY))
    # Only global unicast space outside 6to4 and Teredo, which the IPv4 list already covers.
    global6 = ipaddress.IPv6Network("2000::/3")
    tunnelled = [ipaddress.IPv6Network("2002::/16"), ipaddress.IPv6Network("2001::/32")]
    nets6 = ipaddress.collapse_addresses(
        net for net in networks(v6, 128, 64, COUNTRY)
        if net.subnet_of(global6) and not any(net.subnet_of(t) for t in tunnelled))
    # Pieces finer than these locate single hosts rather than allocations; a bypass route each
    # would cost more than it brings.
    nets4 = sorted(net for net in nets4 if net.prefixlen <= MAX_V4_PREFIX)
    nets6 = sorted(net for net in nets6 if net.prefixlen <= MAX_V6_PREFIX)

    # The package's version ends in the data's build time, YYYYMMDDhhmm.
    stamp = meta["version"].rsplit(".", 1)[-1]
    built = f"{stamp[0:4]}-{stamp[4:6]}-{stamp[6:8]}" if len(stamp) >= 8 else "unknown"
    today = datetime.date.today().isoformat()
    with open(args.out, "w", newline="\n") as f:
        f.write(f"# {COUNTRY} networks from npm geoip-country {meta['version']} (GeoLite2 country "
                f"data of {built}, created by MaxMind), generated {today}\n")
        for net in nets4 + nets6:
            f.write(f"{net}\n")
    print(f"{args.out}: {len(nets4)} IPv4 and {len(nets6)} IPv6 networks", file=sys.stderr)


if __name__ == "__main__":
    main()
