#!/usr/bin/env python3
"""Writes the Russian address ranges (ru_address_ranges.txt) from Debian's geoip-database.

The legacy GeoIP country files are binary search trees over the address bits: node i is six
bytes at offset 6*i, a left record (bit 0) and a right record (bit 1), each a 24-bit little-endian
number. A record at or above COUNTRY_BEGIN is a leaf holding COUNTRY_BEGIN + country index; any
other record is the number of the next node. A leaf at depth d covers one prefix of length d.

Usage: make_ru_ranges.py [--v4 GeoIP.dat] [--v6 GeoIPv6.dat] [--out ru_address_ranges.txt]
"""
import argparse
import datetime
import ipaddress
import subprocess
import sys

COUNTRY_BEGIN = 16776960
# Index order of the legacy GeoIP country table, up to the entry that we need.
COUNTRY_CODES = (
    "--", "AP", "EU", "AD", "AE", "AF", "AG", "AI", "AL", "AM", "CW", "AO", "AQ", "AR", "AS", "AT",
    "AU", "AW", "AZ", "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BM", "BN", "BO", "BR",
    "BS", "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM",
    "CN", "CO", "CR", "CU", "CV", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE",
    "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "SX", "GA", "GB", "GD", "GE",
    "GF", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM",
    "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IN", "IO", "IQ", "IR", "IS", "IT", "JM", "JO", "JP",
    "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK",
    "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "MG", "MH", "MK", "ML", "MM", "MN", "MO",
    "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG",
    "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM",
    "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RU",
)
COUNTRY = "RU"
MAX_V4_PREFIX = 26
MAX_V6_PREFIX = 48

# Addresses whose country is well known, to catch a wrong table or a damaged file.
ANCHORS = {
    "77.88.8.8": "RU", "87.250.250.242": "RU", "213.180.204.62": "RU",
    "2a02:6b8::2:242": "RU", "193.0.6.139": "NL", "212.58.244.22": "GB", "133.1.1.1": "JP",
    "8.8.8.8": "?", "2001:4860:4860::8888": "?",  # beyond the table's end
}


def read_tree(path):
    data = open(path, "rb").read()
    # The structure info sits after the last 0xFFFFFF marker: the database type byte.
    marker = data.rfind(b"\xff\xff\xff")
    if marker < 0:
        sys.exit(f"{path}: no structure marker")
    db_type = data[marker + 3]
    if db_type not in (1, 12):  # country edition, IPv4 and IPv6
        sys.exit(f"{path}: database type {db_type} is not a country edition")
    info = data[data.rfind(b"\x00\x00\x00", 0, marker) + 3:marker].decode("ascii", "replace")
    return data, info


def record(data, node, bit):
    off = node * 6 + bit * 3
    return data[off] | data[off + 1] << 8 | data[off + 2] << 16


def lookup(data, bits, value):
    node = 0
    for depth in range(bits - 1, -1, -1):
        node = record(data, node, (value >> depth) & 1)
        if node >= COUNTRY_BEGIN:
            return COUNTRY_CODES[node - COUNTRY_BEGIN] if node - COUNTRY_BEGIN < len(COUNTRY_CODES) else "?"
    sys.exit("tree deeper than the address")


def networks(data, bits, wanted):
    """Every prefix whose leaf holds the wanted country index, as (value, length)."""
    out = []
    stack = [(0, 0, 0)]  # node, prefix value, depth
    while stack:
        node, value, depth = stack.pop()
        for bit in (0, 1):
            rec = record(data, node, bit)
            child = (value << 1) | bit
            if rec >= COUNTRY_BEGIN:
                if rec - COUNTRY_BEGIN == wanted:
                    out.append((child << (bits - depth - 1), depth + 1))
            elif depth + 1 < bits:
                stack.append((rec, child, depth + 1))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--v4", default="/usr/share/GeoIP/GeoIP.dat")
    ap.add_argument("--v6", default="/usr/share/GeoIP/GeoIPv6.dat")
    ap.add_argument("--out", default="ru_address_ranges.txt")
    args = ap.parse_args()

    v4, info4 = read_tree(args.v4)
    v6, info6 = read_tree(args.v6)
    for addr, want in ANCHORS.items():
        ip = ipaddress.ip_address(addr)
        got = lookup(v4, 32, int(ip)) if ip.version == 4 else lookup(v6, 128, int(ip))
        if got != want:
            sys.exit(f"anchor {addr}: expected {want}, the file says {got}")

    wanted = COUNTRY_CODES.index(COUNTRY)
    nets4 = ipaddress.collapse_addresses(
        ipaddress.IPv4Network((v, n)) for v, n in networks(v4, 32, wanted))
    # Only global unicast space: the IPv6 file also maps IPv4 space (::/96, 6to4, Teredo),
    # which the IPv4 list already covers.
    global6 = ipaddress.IPv6Network("2000::/3")
    tunnelled = [ipaddress.IPv6Network("2002::/16"), ipaddress.IPv6Network("2001::/32")]
    nets6 = ipaddress.collapse_addresses(
        net for net in (ipaddress.IPv6Network((v, n)) for v, n in networks(v6, 128, wanted))
        if net.subnet_of(global6) and not any(net.subnet_of(t) for t in tunnelled))
    # Pieces finer than these locate single hosts rather than allocations; a bypass route each
    # would cost more than it brings.
    nets4 = sorted(net for net in nets4 if net.prefixlen <= MAX_V4_PREFIX)
    nets6 = sorted(net for net in nets6 if net.prefixlen <= MAX_V6_PREFIX)

    try:
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "geoip-database"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        version = "unknown"
    today = datetime.date.today().isoformat()
    with open(args.out, "w", newline="\n") as f:
        f.write(f"# {COUNTRY} networks from Debian geoip-database {version} ({info4.strip()}; "
                f"GeoLite data created by MaxMind, CC BY-SA 4.0), generated {today}\n")
        for net in nets4 + nets6:
            f.write(f"{net}\n")
    print(f"{args.out}: {len(nets4)} IPv4 and {len(nets6)} IPv6 networks", file=sys.stderr)


if __name__ == "__main__":
    main()
