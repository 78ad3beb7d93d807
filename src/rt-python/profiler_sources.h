// Python code that the profiler runs for the pandas side of its tables. pandas and pyarrow
// are imported by this code when it runs, never by the module's import.
#pragma once

namespace rt_python {

// Defines RECORD_TYPES, the pandas types of record columns, for the sources below.
inline constexpr const char* kRecordTypesSource = R"py(
# Integer columns with missing values come from pyarrow as objects; "Int64" keeps them
# integers. A missing cat becomes the empty text, so that the frames made from the table
# match what get_pandas_df reads with keep_default_na=False.
RECORD_TYPES = {
    "cat": "string",
    "dram_base": "Int64",
    "pe_index": "Int64",
    "execution_index": "Int64",
    "instruction_index": "Int64",
    "operator_index": "Int64",
}
)py";

// Defines `to_pandas(schema, array)` (after kRecordTypesSource): a frame handed over as the capsules of the Arrow C
// data interface, made a pyarrow table and then a pandas DataFrame with `convert_type` applied.
inline constexpr const char* kToPandasSource = R"py(
import pyarrow as pa

class _ArrowBatch:
    def __init__(self, schema, array):
        self._capsules = (schema, array)

    def __arrow_c_array__(self, requested_schema=None):
        return self._capsules


def convert_type(df):
    df = df.astype({name: kind for name, kind in RECORD_TYPES.items() if name in df.columns})
    if "cat" in df.columns:
        df["cat"] = df["cat"].fillna("")
    return df


def to_pandas(schema, array):
    batch = pa.record_batch(_ArrowBatch(schema, array))
    table = pa.Table.from_batches([batch])
    return convert_type(table.to_pandas(integer_object_nulls=True))
)py";

// Defines `get_pandas_df(fd)` (after kRecordTypesSource): the records written to the descriptor so far, read at
// explicit offsets (the descriptor's position, which the exporter's writes share, does not move).
inline constexpr const char* kGetPandasDfSource = R"py(
import io
import os

import pandas as pd

# Span ids are hexadecimal texts: read as numbers they would lose their leading zeros.
COLUMN_TYPES = {"trace_id": "str", "parent_span_id": "str", "span_id": "str", **RECORD_TYPES}
INTEGER_COLUMNS = [name for name, kind in COLUMN_TYPES.items() if kind == "Int64"]


def get_pandas_df(fd):
    end = os.lseek(fd, 0, os.SEEK_CUR)
    chunks = []
    offset = 0
    while offset < end:
        chunk = os.pread(fd, end - offset, offset)
        if not chunk:
            break
        chunks.append(chunk)
        offset += len(chunk)
    text = b"".join(chunks).decode("utf-8")
    # Empty texts stay texts; an empty integer field is a missing value.
    df = pd.read_csv(io.StringIO(text), dtype=COLUMN_TYPES, keep_default_na=False,
                     na_values={name: [""] for name in INTEGER_COLUMNS})
    df["dur"] = df["end"] - df["start"]
    return df
)py";

// Defines `export_chrome_trace(df, filename)`: the frame as a Chrome trace-event array. It
// runs in the namespace of kGetPandasDfSource, which imports os and pandas for it.
inline constexpr const char* kExportChromeTraceSource = R"py(
import json

NPU_THREAD_BASE = 10000000


def _missing(value):
    return value is None or value is pd.NA or (isinstance(value, float) and value != value)


def export_chrome_trace(df, filename):
    if df.empty:
        print("DataFrame is empty.")
        return
    with open(filename, "w") as file:
        pid = os.getpid()
        base = int(df["start"].min())
        events = []
        npu_threads = []
        for row in df.to_dict("records"):
            event = {
                "name": row["name"],
                "cat": row["cat"],
                "ph": "X",
                "ts": (int(row["start"]) - base) / 1000.0,
                "dur": int(row["dur"]) / 1000.0,
                "pid": pid,
                "tid": None if _missing(row["thread.id"]) else int(row["thread.id"]),
            }
            if row["cat"] == "Qev" and not _missing(row["operator_index"]):
                event["args"] = {"operator_index": str(int(row["operator_index"]))}
            elif row["cat"] == "NPU":
                pe_index = int(row["pe_index"])
                event["tid"] = pe_index + NPU_THREAD_BASE
                args = {"pe_index": str(pe_index), "execution_index": str(int(row["execution_index"]))}
                if not _missing(row["instruction_index"]):
                    args["instruction_index"] = str(int(row["instruction_index"]))
                event["args"] = args
                if pe_index not in npu_threads:
                    npu_threads.append(pe_index)
            events.append(event)
        for pe_index in npu_threads:
            events.append({
                "ph": "M",
                "name": "thread_name",
                "pid": pid,
                "tid": pe_index + NPU_THREAD_BASE,
                "args": {"name": f"NPU {pe_index}"},
            })
        json.dump(events, file)
    print("Export trace event format completed.")
)py";

}  // namespace rt_python
