"""get_pandas_dataframe of a recorded profile of 100k spans beside pandas.read_csv of the same
records (the same column types), measured in the same run. Both end in a pandas DataFrame of
the same rows: ours hands the table recorded at the profile's exit to pyarrow through the
Arrow C data interface and converts it to pandas; pandas parses the CSV text. A third row
times the profile's exit itself: reading the record file into its table."""

import io
import os
import tempfile
import time

import pandas as pd

from baseline_support.timing import best_ms
from velmora.native_runtime.profiler import RecordFormat, Resource, profile

SPANS = 100_000
TYPES = {"trace_id": "str", "parent_span_id": "str", "span_id": "str", "cat": "string", "dram_base": "Int64",
         "pe_index": "Int64", "execution_index": "Int64", "instruction_index": "Int64", "operator_index": "Int64"}


def records() -> str:
    lines = []
    for i in range(SPANS):
        start = 1_700_000_000_000_000_000 + 1000 * i
        if i % 2:
            tail = f"npu,conv {i % 7},3,,{i % 4},{i % 100},{i % 3 or ''},"
        else:
            tail = f"Runtime,Inference,3,,,,,{i % 5 or ''}"
        lines.append(f"{i:032x},{i // 2:016x},{i + 1:016x},{start},{start + 500 + i % 900},{tail}\n")
    return "".join(lines)


def recorded(rows: str, file) -> tuple[profile, float]:
    p = profile(Resource.All, RecordFormat.PandasDataFrame, file=file)
    os.write(file.fileno(), rows.encode())
    p.__enter__()
    start = time.perf_counter()
    p.__exit__(None, None, None)
    return p, (time.perf_counter() - start) * 1e3


def main() -> None:
    rows = records()
    exits = []
    with tempfile.TemporaryFile("w+") as file:
        for _ in range(5):
            file.seek(0)
            file.truncate()
            p, exit_ms = recorded(rows, file)
            exits.append(exit_ms)
        file.seek(0)
        text = file.read()

        def read_csv() -> pd.DataFrame:
            df = pd.read_csv(io.StringIO(text), dtype=TYPES, keep_default_na=False,
                             na_values={name: [""] for name, kind in TYPES.items() if kind == "Int64"})
            df["dur"] = df["end"] - df["start"]
            return df

        ours = best_ms(p.get_pandas_dataframe, repeats=5)
        theirs = best_ms(read_csv, repeats=5)
        assert len(p.get_pandas_dataframe()) == len(read_csv()) == SPANS
    print(f"profile frames of {SPANS} spans")
    print(f"{'get_pandas_dataframe':32s} {ours:8.2f} ms   {'pandas.read_csv':24s} {theirs:8.2f} ms"
          f"   ratio {ours / theirs:5.2f}")
    print(f"{'profile exit (CSV to table)':32s} {min(exits):8.2f} ms   {'pandas.read_csv':24s} {theirs:8.2f} ms"
          f"   ratio {min(exits) / theirs:5.2f}")


if __name__ == "__main__":
    main()
