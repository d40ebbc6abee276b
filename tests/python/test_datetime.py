"""Date, Time, Timestamp and the *FromTicks functions, checked against
Python's own datetime: the rounding of fractional seconds, the argument
errors, and local time in several zones (each in its own interpreter with
TZ set)."""
import datetime
import json
import math

import pytest

import mysql
from helpers import NO_SERVER, run_python

pytestmark = pytest.mark.embedded_road


def expected_time_parts(second):
    whole = math.floor(second)
    return whole, round((second - whole) * 1_000_000)  # round() is half to even


# Seconds given as floats: exact binary fractions, halves of a microsecond
# (rounded to even), values just below the next second and integers.
SECONDS = [0, 0.0, 30.5, 0.25, 1.0000005, 1.0000015, 0.0000025, 12.345678,
           12.3456784, 12.3456786, 59.999999, 59.9999994, 7, 0.1, 0.7]


@pytest.mark.parametrize("second", SECONDS)
def test_time_rounds_fractional_seconds_half_to_even(second):
    whole, us = expected_time_parts(second)
    assert mysql.Time(10, 20, second) == datetime.time(10, 20, whole, us)
    assert mysql.Timestamp(2024, 2, 29, 10, 20, second) == \
        datetime.datetime(2024, 2, 29, 10, 20, whole, us)


def test_rounding_table():
    table = [(30.5, (30, 500000)), (0.25, (0, 250000)), (59.9999994, (59, 999999)),
             (12.0, (12, 0))]
    for second, (whole, us) in table:
        t = mysql.Time(1, 2, second)
        assert (t.second, t.microsecond) == (whole, us), second


def test_constructors_and_defaults():
    assert mysql.Date(2024, 2, 29) == datetime.date(2024, 2, 29)
    assert type(mysql.Date(2024, 2, 29)) is datetime.date
    assert mysql.Timestamp(2024, 2, 29) == datetime.datetime(2024, 2, 29)
    assert mysql.Timestamp(2024, 2, 29, 5) == datetime.datetime(2024, 2, 29, 5)
    assert mysql.Timestamp(2024, 2, 29, 5, 6) == datetime.datetime(2024, 2, 29, 5, 6)
    assert type(mysql.Time(1, 2, 3)) is datetime.time
    tz = datetime.timezone(datetime.timedelta(hours=2))
    assert mysql.Time(1, 2, 3, tz).tzinfo is tz
    assert mysql.Time(1, 2, 3, None).tzinfo is None
    assert mysql.Timestamp(2024, 1, 1, 0, 0, 0, tz).tzinfo is tz


def python_error(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    return type(info.value), str(info.value)


# (module call, the datetime call that must fail the same way)
BAD_VALUES = [
    ((mysql.Date, 2024, 2, 30), (datetime.date, 2024, 2, 30)),
    ((mysql.Date, 2023, 13, 1), (datetime.date, 2023, 13, 1)),
    ((mysql.Date, 0, 1, 1), (datetime.date, 0, 1, 1)),
    ((mysql.Time, 24, 0, 0.0), (datetime.time, 24, 0, 0)),
    ((mysql.Time, 10, 60, 0.0), (datetime.time, 10, 60, 0)),
    ((mysql.Time, 10, 20, 60.0), (datetime.time, 10, 20, 60)),
    ((mysql.Time, 10, 20, 59.9999999), (datetime.time, 10, 20, 59, 1000000)),
    ((mysql.Time, 10, 20, -0.5), (datetime.time, 10, 20, -1, 500000)),
    ((mysql.Timestamp, 2024, 2, 30), (datetime.datetime, 2024, 2, 30)),
    ((mysql.Timestamp, 2024, 2, 1, 25), (datetime.datetime, 2024, 2, 1, 25)),
    ((mysql.Time, 1, 2, 3.0, "UTC"), (datetime.time, 1, 2, 3, 0, "UTC")),
]


@pytest.mark.parametrize("call,reference", BAD_VALUES)
def test_bad_values_raise_the_datetime_errors(call, reference):
    assert python_error(*call) == python_error(*reference)


def test_date_error_message():
    with pytest.raises(ValueError, match="^day is out of range for month$"):
        mysql.Date(2024, 2, 30)


@pytest.mark.parametrize("fn,args,message", [
    (mysql.Date, (2024, 2), "function takes exactly 3 arguments (2 given)"),
    (mysql.Date, ("2024", 2, 1), "'str' object cannot be interpreted as an integer"),
    (mysql.Time, (1, 2), "function takes at least 3 arguments (2 given)"),
    (mysql.Time, (1, 2, "3"), "must be real number, not str"),
    (mysql.Timestamp, (1, 2, 3, 4, 5, 6.0, None, 8), "function takes at most 7 arguments (8 given)"),
    (mysql.DateFromTicks, ("x",), "must be real number, not str"),
    (mysql.TimeFromTicks, (), "function takes exactly 1 argument (0 given)"),
])
def test_argument_errors(fn, args, message):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == message


def test_non_finite_seconds_and_ticks():
    for value in (math.nan, math.inf, -math.inf, 1e300):
        with pytest.raises(ValueError, match="second must be in 0..59"):
            mysql.Time(1, 2, value)
        for fn in (mysql.DateFromTicks, mysql.TimeFromTicks, mysql.TimestampFromTicks):
            with pytest.raises(mysql.ProgrammingError):
                fn(value)
    # A year beyond datetime's range is datetime's own error.
    with pytest.raises(ValueError):
        mysql.TimestampFromTicks(1e13)


TICKS_SCRIPT = r"""
import datetime, json, sys, time
import mysql
ticks = json.loads(sys.argv[1]) if len(sys.argv) > 1 else %s
out = []
for t in ticks:
    ref = datetime.datetime.fromtimestamp(t)
    out.append([t,
                str(mysql.DateFromTicks(t)), str(datetime.date.fromtimestamp(t)),
                str(mysql.TimeFromTicks(t)), str(ref.time()),
                str(mysql.TimestampFromTicks(t)), str(ref)])
print(json.dumps([time.tzname, out]))
"""

# Instants around the daylight-saving changes of the zones below, the epoch,
# negative ticks, fractions that round up to the next second, and dates far
# from now (the offset in force at the instant counts, not today's).
TICKS = [
    0, 1.25, -0.5, -1, -1.75, 86399.999999, 1.9999996, 1.9999994, 1000000000.123456,
    1711846799, 1711846800, 1711846799.5, 1729990799, 1729990800,   # Europe/Berlin 2024
    1710054000 - 1, 1710054000, 1730613600 - 1, 1730613600,          # America/New_York 2024
    1712419200 - 1, 1712419200, 1727971200 - 1, 1727971200,          # Australia/Sydney 2024
    1719835200.75, 1704110400.000001,                                # mid-year, new year
    # Near local midnight in July: the date depends on the offset in force
    # at the instant (Berlin +2, Sydney +10), not on today's offset.
    1719873000, 1719840600,
    -2208988800, -1000000000.5, 2147483648, 4102444800.25,           # 1900, 1938, 2038, 2100
]

ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata"]


@pytest.mark.server_road(NO_SERVER)
@pytest.mark.parametrize("zone", ZONES)
def test_from_ticks_match_python_local_time(zone):
    out = run_python(TICKS_SCRIPT % json.dumps(TICKS), env={"TZ": zone})
    tzname, rows = json.loads(out)
    if zone != "UTC":
        assert tzname[0] != "UTC", "zone %s not installed" % zone
    assert len(rows) == len(TICKS)
    for t, date, ref_date, tm, ref_time, ts, ref_ts in rows:
        assert (date, tm, ts) == (ref_date, ref_time, ref_ts), (zone, t)


def test_from_ticks_keep_microseconds_and_floor():
    assert mysql.TimestampFromTicks(1.25).microsecond == 250000
    assert mysql.TimeFromTicks(1.25).microsecond == 250000
    # -0.5 is half a second before the epoch: floor gives -1.
    assert mysql.DateFromTicks(-0.5) == datetime.date.fromtimestamp(-1)
    # Microseconds that round to a whole second carry into the seconds.
    assert mysql.TimestampFromTicks(1.9999996) == datetime.datetime.fromtimestamp(2)
