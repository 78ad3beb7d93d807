"""Profiles written by the telemetry library, read back with pyarrow, json and csv.

The C++ test executable writes them (its ProfileFixture case); the C++ tests run first in
`make test`, so the executable is there.
"""

import csv
import json
import os
import pathlib
import subprocess

import pyarrow as pa
import pyarrow.ipc
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WRITER = ROOT / "build" / "sanitize" / "src" / "telemetry" / "telemetry_tests"

SPAN_SCHEMA = pa.schema(
    [
        pa.field("name", pa.string(), nullable=False),
        pa.field("category", pa.string(), nullable=False),
        pa.field("start", pa.uint64(), nullable=False),
        pa.field("end", pa.uint64(), nullable=False),
        pa.field("process_id", pa.uint32(), nullable=False),
        pa.field("thread_id", pa.uint64(), nullable=False),
        pa.field("trace_id", pa.string(), nullable=False),
        pa.field("span_id", pa.uint64(), nullable=False),
        pa.field("parent_id", pa.uint64(), nullable=False),
    ]
)
ARGUMENT_SCHEMA = pa.schema(
    [
        pa.field("span_id", pa.uint64(), nullable=False),
        pa.field("key", pa.string(), nullable=False),
        pa.field("value", pa.string(), nullable=False),
    ]
)
TRACE_ONE = "0" * 31 + "1"


@pytest.fixture(scope="module")
def profiles(tmp_path_factory):
    if not WRITER.exists():
        pytest.skip(f"{WRITER} is not built (make test builds it)")
    out = tmp_path_factory.mktemp("profiles")
    subprocess.run(
        [str(WRITER), "--gtest_filter=ProfileFixture.*", "--gtest_brief=1"],
        env={**os.environ, "VL_PROFILE_FIXTURE_DIR": str(out)},
        check=True,
        capture_output=True,
    )
    return out


def read_arrow(path):
    reader = pa.ipc.open_file(path)
    assert reader.num_record_batches == 1
    table = reader.read_all()
    table.validate(full=True)
    return table


def test_span_table_has_the_nine_columns_and_values(profiles):
    table = read_arrow(profiles / "profile" / "span.arrow")
    assert table.schema == SPAN_SCHEMA
    assert all(column.null_count == 0 for column in table.columns)
    rows = table.to_pylist()
    pid = rows[0]["process_id"]
    assert rows == [
        {"name": "copy_from_host", "category": "npu", "start": 3_500_000_000, "end": 2_000_000_000,
         "process_id": pid, "thread_id": 3, "trace_id": TRACE_ONE, "span_id": 258, "parent_id": 0},
        {"name": 'host, "step"', "category": "", "start": 4_000_000_000, "end": 5_000_000_000,
         "process_id": pid, "thread_id": 0, "trace_id": TRACE_ONE, "span_id": 259, "parent_id": 258},
        {"name": "NPU Task", "category": "", "start": 1_000_000_000, "end": 2_000_000_000,
         "process_id": pid, "thread_id": 2**64 - 1, "trace_id": TRACE_ONE, "span_id": 260, "parent_id": 0},
    ]


def test_argument_table_joins_the_span_table(profiles):
    table = read_arrow(profiles / "profile" / "argument.arrow")
    assert table.schema == ARGUMENT_SCHEMA
    assert table.to_pylist() == [
        {"span_id": 258, "key": "span_start_sec", "value": "2"},
        {"span_id": 258, "key": "span_start_nsec", "value": "1500000000"},
        {"span_id": 258, "key": "ratio", "value": "0.1"},
        {"span_id": 258, "key": "scale", "value": "2"},
        {"span_id": 259, "key": "x", "value": "5"},
        {"span_id": 259, "key": "size", "value": "true"},
        {"span_id": 260, "key": "x", "value": 'a, "quoted"\nline'},
    ]
    span_ids = set(read_arrow(profiles / "profile" / "span.arrow").column("span_id").to_pylist())
    assert set(table.column("span_id").to_pylist()) <= span_ids


def test_metadata_describes_the_profile(profiles):
    metadata = json.loads((profiles / "profile" / "metadata.json").read_text())
    assert list(metadata) == ["profile_name", "start_timestamp", "end_timestamp", "system_info", "thread_info"]
    assert metadata["profile_name"] == "fixture"
    assert metadata["start_timestamp"] <= metadata["end_timestamp"]
    assert list(metadata["system_info"]) == ["node_name", "cpu_name", "memory", "os", "kernel"]
    assert metadata["system_info"]["kernel"] == os.uname().release
    assert metadata["thread_info"] == {"3": "main"}


def test_a_profile_without_spans_has_empty_tables(profiles):
    assert read_arrow(profiles / "empty" / "span.arrow").schema == SPAN_SCHEMA
    assert read_arrow(profiles / "empty" / "span.arrow").num_rows == 0
    assert read_arrow(profiles / "empty" / "argument.arrow").num_rows == 0
    assert json.loads((profiles / "empty" / "metadata.json").read_text())["thread_info"] == {}


def test_chrome_trace_loads_and_names_threads(profiles):
    events = json.loads((profiles / "trace.json").read_text())
    complete = {event["name"]: event for event in events if event["ph"] == "X"}
    assert set(complete) == {"run", "work"}
    run, work = complete["run"], complete["work"]
    assert run["cat"] == "Runtime"
    assert run["args"]["model"] == 'mnist "v1"'
    assert work["args"]["parent_span_id"] == "0" * 16
    assert run["ts"] <= work["ts"] and work["ts"] + work["dur"] <= run["ts"] + run["dur"]
    names = {(event["pid"], event["tid"]): event["args"]["name"] for event in events if event["name"] == "thread_name"}
    assert names[(run["pid"], run["tid"])] == "main"
    assert names[(work["pid"], work["tid"])] == f"0x{work['tid']:X}"


def test_csv_rows_keep_their_columns(profiles):
    with open(profiles / "spans.csv", newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["trace_id", "parent_span_id", "span_id", "start", "end", "x", "name"]
    # Without categories only the spans without one are written.
    assert rows[1:] == [
        [TRACE_ONE, "0000000000000102", "0000000000000103", "4000000000", "5000000000", "5", ""],
        [TRACE_ONE, "0000000000000000", "0000000000000104", "1000000000", "2000000000", 'a, "quoted"\nline', ""],
    ]
