#!/usr/bin/env python3
"""Writes the clock library's reference tables from Python's datetime and zoneinfo.

Run once; the output files are committed beside the tests:
  rtc_calendar_cases.inc  ticks, date-times, day of week, POSIX seconds, RFC 2822 and
                          RFC 3339 text with an offset
  rtc_zone_cases.inc      daylight-saving transitions of a few zones, and local times
                          with the UTC tick they stand for
Usage: python3 rtc_gen_tables.py [output directory]
"""
import datetime as dtm
import email.utils
import os
import random
import sys
from zoneinfo import ZoneInfo

EPOCH = dtm.datetime(1, 1, 1)
UTC = dtm.timezone.utc
US = dtm.timedelta(microseconds=1)


def tick_of(naive):
    return (naive - EPOCH) // US


def rfc3339(aware, offset):
    t = aware
    text = "%04d-%02d-%02dT%02d:%02d:%02d.%02d" % (t.year, t.month, t.day, t.hour, t.minute, t.second,
                                                    t.microsecond // 10000)
    if offset == 0:
        return text + "Z"
    sign = "-" if offset < 0 else "+"
    return text + "%s%02d:%02d" % (sign, abs(offset) // 60, abs(offset) % 60)


def calendar_rows():
    rnd = random.Random(20260101)
    naive = [
        dtm.datetime(1, 1, 1), dtm.datetime(1, 12, 31, 23, 59, 59, 999999), dtm.datetime(4, 2, 29),
        dtm.datetime(100, 2, 28), dtm.datetime(100, 3, 1), dtm.datetime(100, 12, 31), dtm.datetime(101, 1, 1),
        dtm.datetime(200, 12, 31), dtm.datetime(201, 1, 1), dtm.datetime(300, 12, 31), dtm.datetime(301, 1, 1),
        dtm.datetime(400, 2, 29), dtm.datetime(400, 12, 31, 12), dtm.datetime(401, 1, 1),
        dtm.datetime(1600, 2, 29), dtm.datetime(1600, 12, 31), dtm.datetime(1601, 1, 1),
        dtm.datetime(1700, 2, 28), dtm.datetime(1700, 3, 1), dtm.datetime(1900, 2, 28), dtm.datetime(1900, 3, 1),
        dtm.datetime(1969, 12, 31, 23, 59, 59, 999999), dtm.datetime(1970, 1, 1),
        dtm.datetime(1980, 1, 1), dtm.datetime(1994, 11, 6, 8, 49, 37), dtm.datetime(1994, 11, 6, 8, 49, 37, 250000),
        dtm.datetime(1999, 12, 31, 23, 59, 59), dtm.datetime(2000, 1, 1), dtm.datetime(2000, 2, 29),
        dtm.datetime(2000, 12, 31), dtm.datetime(2001, 1, 1), dtm.datetime(2004, 2, 29, 23, 59, 59),
        dtm.datetime(2038, 1, 19, 3, 14, 8), dtm.datetime(2099, 12, 31, 23, 59, 59), dtm.datetime(2100, 1, 1),
        dtm.datetime(2100, 2, 28), dtm.datetime(2100, 3, 1), dtm.datetime(2107, 12, 31, 23, 59, 58),
        dtm.datetime(2400, 2, 29), dtm.datetime(9999, 12, 31), dtm.datetime(9999, 12, 31, 23, 59, 59, 999999),
    ]
    lo, hi = tick_of(dtm.datetime(1, 1, 1)), tick_of(dtm.datetime(9999, 12, 31, 23, 59, 59, 999999))
    lo2000, hi2000 = tick_of(dtm.datetime(1900, 1, 1)), tick_of(dtm.datetime(2200, 1, 1))
    for _ in range(120):
        naive.append(EPOCH + dtm.timedelta(microseconds=rnd.randrange(lo, hi)))
    for _ in range(120):
        naive.append(EPOCH + dtm.timedelta(microseconds=rnd.randrange(lo2000, hi2000)))
    offsets = [0, 0, 60, -60, 330, -330, 540, -300, 345, 780, -720, 1, -1, 5999, -5999]
    rows = []
    for i, n in enumerate(naive):
        offset = offsets[i % len(offsets)] if i >= 5 else rnd.choice(offsets)
        aware = n.replace(tzinfo=UTC)
        try:
            shifted = aware.astimezone(dtm.timezone(dtm.timedelta(minutes=offset)))
        except (OverflowError, ValueError):
            offset = 0
            shifted = aware
        if not (1 <= shifted.year <= 9999):
            offset = 0
            shifted = aware
        posix = (n - dtm.datetime(1970, 1, 1)) // dtm.timedelta(seconds=1)
        rows.append((tick_of(n), n.year, n.month, n.day, n.hour, n.minute, n.second, n.microsecond,
                     (n.isoweekday() % 7), posix, offset, email.utils.format_datetime(shifted),
                     rfc3339(shifted, offset)))
    return rows


# Zone index of the clock utility's table -> IANA zone and years to check.
ZONES = [
    (4, "America/Los_Angeles", [2019]),
    (11, "America/Mexico_City", [2019]),
    (15, "America/New_York", [2016, 2024]),
    (28, "America/Sao_Paulo", [2016, 2017]),
    (35, "Europe/London", [2016]),
    (38, "Europe/Paris", [2015, 2024]),
    (68, "Europe/Helsinki", [2018]),
    (89, "Asia/Tehran", [2018]),
    (113, "Australia/Adelaide", [2016, 2017]),
    (115, "Australia/Sydney", [2020]),
    (119, "Pacific/Apia", [2016]),
]


def offset_minutes(zone, utc):
    return int(utc.astimezone(zone).utcoffset() // dtm.timedelta(minutes=1))


def transitions(zone, year):
    out = []
    t = dtm.datetime(year, 1, 1, tzinfo=UTC)
    end = dtm.datetime(year + 1, 1, 1, tzinfo=UTC)
    step = dtm.timedelta(minutes=15)
    prev = offset_minutes(zone, t)
    while t < end:
        nxt = t + step
        cur = offset_minutes(zone, nxt)
        if cur != prev:
            lo, hi = t, nxt  # bisect to the second
            while hi - lo > dtm.timedelta(seconds=1):
                mid = lo + (hi - lo) / 2
                mid = mid.replace(microsecond=0)
                if offset_minutes(zone, mid) == prev:
                    lo = mid
                else:
                    hi = mid
            out.append((tick_of(hi.replace(tzinfo=None)), prev, cur))
            prev = cur
        t = nxt
    return out


def zone_rows():
    trans, locals_ = [], []
    rnd = random.Random(148)
    for index, name, years in ZONES:
        zone = ZoneInfo(name)
        for year in years:
            ts = transitions(zone, year)
            for tick, before, after in ts:
                trans.append((index, tick, before, after))
                # Local wall times around the transition: before, inside a gap or fold, after.
                utc = EPOCH + dtm.timedelta(microseconds=tick)
                wall = utc + dtm.timedelta(minutes=before)
                for delta in (-90, -60, -1, 0, 1, 30, 59, 60, 61, 90, 120):
                    local = wall + dtm.timedelta(minutes=delta)
                    aware = local.replace(tzinfo=zone, fold=0)
                    u = aware.astimezone(UTC).replace(tzinfo=None)
                    locals_.append((index, local, tick_of(u)))
            for _ in range(6):
                local = dtm.datetime(year, 1, 1) + dtm.timedelta(minutes=rnd.randrange(0, 365 * 24 * 60))
                u = local.replace(tzinfo=zone, fold=0).astimezone(UTC).replace(tzinfo=None)
                locals_.append((index, local, tick_of(u)))
    return trans, locals_


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(outdir, "rtc_calendar_cases.inc"), "w") as f:
        f.write("// Generated by rtc_gen_tables.py from Python's datetime; do not edit.\n")
        f.write("// tick, year, month, day, hour, minute, second, microsecond, day of week,\n")
        f.write("// POSIX seconds, offset minutes, RFC 2822 text, RFC 3339 text\n")
        for r in calendar_rows():
            f.write('{%dull, %d, %d, %d, %d, %d, %d, %d, %d, %dll, %d, "%s", "%s"},\n' % r)
    trans, locals_ = zone_rows()
    with open(os.path.join(outdir, "rtc_zone_cases.inc"), "w") as f:
        f.write("// Generated by rtc_gen_tables.py from Python's zoneinfo; do not edit.\n")
        f.write("#ifdef RTC_ZONE_TRANSITION\n")
        f.write("// zone index, UTC tick of the change, UTC offset minutes before, after\n")
        for r in trans:
            f.write("RTC_ZONE_TRANSITION(%d, %dull, %d, %d)\n" % r)
        f.write("#endif\n#ifdef RTC_ZONE_LOCAL\n")
        f.write("// zone index, local year, month, day, hour, minute, UTC tick it stands for\n")
        for index, local, tick in locals_:
            f.write("RTC_ZONE_LOCAL(%d, %d, %d, %d, %d, %d, %dull)\n" %
                    (index, local.year, local.month, local.day, local.hour, local.minute, tick))
        f.write("#endif\n")


if __name__ == "__main__":
    main()
