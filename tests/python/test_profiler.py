"""The profiler submodule as Python code uses it: the profile context, its record formats and
resources, the data frames, the printed reports and the Chrome export of recorded tables."""

import inspect
import json
import os

import pytest

from velmora.native_runtime import telemetry
from velmora.native_runtime.profiler import RecordFormat, Resource, profile

pd = pytest.importorskip("pandas")

HEADER = ("trace_id,parent_span_id,span_id,start,end,cat,name,thread.id,dram_base,pe_index,"
          "execution_index,instruction_index,operator_index\n")


def profiler_error():
    """The class is reached only through a raised exception."""
    try:
        profile().__exit__(None, None, None)
    except Exception as error:
        return type(error)


OPEN_FILES = []  # the record files of the profiles below, open until this module's tests end


@pytest.fixture(scope="module", autouse=True)
def close_record_files():
    yield
    while OPEN_FILES:
        OPEN_FILES.pop().close()


def recorded(rows, tmp_path, resource=Resource.All):
    """A PandasDataFrame profile whose record file also holds `rows` (CSV lines after the
    header), written as the exporter writes: at the descriptor's shared position."""
    file = open(tmp_path / "records.csv", "w+")
    OPEN_FILES.append(file)
    p = profile(resource, RecordFormat.PandasDataFrame, file=file)
    os.write(file.fileno(), "".join(rows).encode())
    with p:
        pass
    return p


def row(span_id, start, end, cat, name, parent="0", thread=1, pe="", execution="", instruction="", operator=""):
    return f"t,{parent},{span_id},{start},{end},{cat},{name},{thread},,{pe},{execution},{instruction},{operator}\n"


NPU_ROWS = [
    row(10, 0, 1000, "npu", "Execution", pe=0, execution=0),
    row(11, 0, 300, "npu", "conv", parent=10, pe=0, execution=0, instruction=0),
    row(12, 300, 500, "npu", "Task", parent=10, pe=0, execution=0),
    row(13, 500, 900, "npu", "Load", parent=10, pe=0, execution=0),
    row(20, 2500, 4000, "Runtime", "matmul", thread=5, operator=0),
    row(21, 2500, 4000, "npu", "matmul", thread=5, operator=3),
]
INFERENCES = [row(100 + i, 0, i * 1000, "Runtime", "Inference", thread=7) for i in range(1, 11)]


class TestEnumerations:
    @pytest.mark.parametrize(
        "value, text, number",
        [(Resource.Cpu, "Resource.Cpu", 0), (Resource.Npu, "Resource.Npu", 1), (Resource.All, "Resource.All", 2),
         (RecordFormat.ChromeTrace, "RecordFormat.ChromeTrace", 0),
         (RecordFormat.PandasDataFrame, "RecordFormat.PandasDataFrame", 1)],
    )
    def test_repr_int_and_comparisons(self, value, text, number):
        assert repr(value) == text and int(value) == number
        assert value == number and not value != number
        assert value == getattr(type(value), text.split(".")[1])
        for other in ("x", None):
            assert value != other and not value == other
        assert value in [None, value]
        with pytest.raises(TypeError):
            value < number

    def test_values_of_another_class_are_unequal(self):
        assert RecordFormat.ChromeTrace != RecordFormat.PandasDataFrame
        assert Resource.Cpu.__eq__(RecordFormat.ChromeTrace) is NotImplemented

    def test_valid_cats(self):
        assert Resource.Npu.valid_cats() == ["npu"]
        assert Resource.Cpu.valid_cats() == ["extop", "hal", "Runtime", "SDK"]
        assert Resource.All.valid_cats() == ["npu", "extop", "hal", "Runtime", "SDK"]
        assert Resource.All.valid_cats() is not Resource.All.valid_cats()

    @pytest.mark.parametrize("cls", [Resource, RecordFormat])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


class TestClassTraits:
    def test_signatures(self):
        assert profile.__text_signature__ == "(resource=..., format=..., **kwargs)"
        assert str(inspect.signature(profile)) == "(resource=Ellipsis, format=Ellipsis, **kwargs)"
        assert profile.__doc__ is None and profile.__module__ == "builtins"
        assert profile.record.__text_signature__ == "($self, name)"
        assert profile.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"
        assert profile.export_chrome_trace.__doc__ is None
        assert str(inspect.signature(profile.get_pandas_dataframe_with_filter)) == "(self, /, column, value)"
        assert Resource.valid_cats.__text_signature__ == "($self)"

    @pytest.mark.parametrize("cls", [profile, Resource, RecordFormat, telemetry.Profiler])
    def test_classes_are_final(self, cls):
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})

    def test_profiler_error(self):
        error = profiler_error()
        assert error.__module__ == "runtime" and error.__name__ == "ProfilerError"
        assert error.__bases__ == (Exception,) and error.__doc__ == "Errors from profiler."

    def test_wrong_argument_types_are_type_errors(self):
        with pytest.raises(TypeError, match="resource"):
            profile(resource=1)
        with pytest.raises(TypeError, match="name"):
            profile().record(3)


class TestLifecycle:
    def test_enter_once_and_exit_once(self):
        p = profile()
        with p as entered:
            assert entered is p
        with pytest.raises(profiler_error(), match="^Profiler is already enabled$"):
            p.__enter__()
        with pytest.raises(profiler_error(), match="^Profiler context is ended without enabled$"):
            p.__exit__(None, None, None)

    def test_an_exception_in_the_block_propagates(self):
        with pytest.raises(KeyError):
            with profile():
                raise KeyError("x")

    @pytest.mark.parametrize("method", ["pause", "resume"])
    def test_pause_outside_the_context_is_a_broken_precondition(self, method):
        with pytest.raises(BaseException, match="^Profiler is not enabled yet$") as raised:
            getattr(profile(), method)()
        assert not isinstance(raised.value, Exception)

    def test_record_object_exited_twice(self):
        record = profile().record("r")
        with record:
            pass
        with pytest.raises(profiler_error(), match="^ProfilerRecordObject is exited without entered$"):
            record.__exit__(None, None, None)
        assert type(record).__name__ == "ProfilerRecordObject"
        with pytest.raises(TypeError, match="^No constructor defined for ProfilerRecordObject$"):
            type(record)()


class TestRecording:
    def test_record_spans_kept_by_category(self, tmp_path):
        frames = {}
        for resource in (Resource.Cpu, Resource.Npu):
            p = profile(resource, RecordFormat.PandasDataFrame)
            with p:
                with p.record('step, "one"'):
                    pass
                with telemetry.record("other", category="telemetry"):
                    pass
            frames[resource] = p.get_pandas_dataframe()
        assert list(frames[Resource.Cpu]["name"]) == ['step, "one"']
        assert list(frames[Resource.Cpu]["cat"]) == ["SDK"]
        assert frames[Resource.Npu].empty

    def test_paused_spans_are_not_recorded(self):
        p = profile(Resource.Cpu, RecordFormat.PandasDataFrame)
        with p:
            p.pause()
            with p.record("paused"):
                pass
            p.resume()
            with p.record("resumed"):
                pass
        assert list(p.get_pandas_dataframe()["name"]) == ["resumed"]

    def test_chrome_trace_goes_to_the_callers_file_which_stays_open(self, tmp_path):
        with open(tmp_path / "trace.json", "w+") as file:
            p = profile(Resource.Cpu, file=file)
            with p:
                with p.record("traced"):
                    pass
            assert not file.closed
        events = json.loads((tmp_path / "trace.json").read_text())
        assert [event["name"] for event in events if event["ph"] == "X"] == ["traced"]
        with pytest.raises(profiler_error(), match="^DataFrame is empty.$"):
            p.get_pandas_dataframe()

    def test_the_default_record_file_is_unnamed_in_tmpdir(self, tmp_path, monkeypatch):
        monkeypatch.setenv("TMPDIR", str(tmp_path))
        p = profile(Resource.Cpu)
        with p:
            with p.record("kept"):
                pass
        assert list(tmp_path.iterdir()) == []

    def test_a_profile_never_entered_leaves_the_header(self, tmp_path):
        with open(tmp_path / "records.csv", "w+") as file:
            profile(format=RecordFormat.PandasDataFrame, file=file)
        assert (tmp_path / "records.csv").read_text() == HEADER

    def test_a_write_only_file_cannot_be_read_back(self, tmp_path):
        with open(tmp_path / "records.csv", "w") as file:
            p = profile(format=RecordFormat.PandasDataFrame, file=file)
            p.__enter__()
            with pytest.raises(profiler_error(), match="^Failed to parse csv file: "):
                p.__exit__(None, None, None)

    def test_a_closed_descriptor(self, tmp_path):
        file = open(tmp_path / "records.csv", "w+")
        file.close()

        class Closed:
            def fileno(self):
                return 1 << 20

        with pytest.raises(profiler_error(), match="^EBADF: Bad file number$"):
            profile(file=Closed())


class TestFrames:
    def test_column_types_and_missing_values(self, tmp_path):
        df = recorded(NPU_ROWS + [row(30, 0, 1, "", "no category")], tmp_path).get_pandas_dataframe()
        assert list(df.columns) == HEADER.strip().split(",") + ["dur"]
        assert str(df["cat"].dtype) == "string"
        for column in ("dram_base", "pe_index", "execution_index", "instruction_index", "operator_index"):
            assert str(df[column].dtype) == "Int64"
        assert df["instruction_index"].isna().sum() == len(df) - 1
        assert df["span_id"].tolist()[:2] == ["10", "11"]
        assert df["cat"].tolist()[-1] == ""
        assert df["dur"].tolist()[:2] == [1000, 300]

    def test_getters_return_new_frames(self, tmp_path):
        p = recorded(NPU_ROWS, tmp_path)
        first = p.get_pandas_dataframe()
        first.loc[0, "name"] = "changed"
        assert p.get_pandas_dataframe().loc[0, "name"] == "Execution"
        npu = p.get_npu_pandas_dataframe()
        pd.testing.assert_frame_equal(npu, p.get_pandas_dataframe_with_filter("cat", "npu"))
        assert len(npu) == 5
        assert p.get_cpu_pandas_dataframe()["name"].tolist() == ["matmul"]
        assert p.get_pandas_dataframe_with_filter("pe_index", "0")["span_id"].tolist() == ["10", "11", "12", "13"]
        with pytest.raises(profiler_error(), match="^Invalid column name: "):
            p.get_pandas_dataframe_with_filter("category", "npu")

    def test_get_pandas_df_reads_the_same_rows_and_leaves_the_offset(self, tmp_path):
        p = recorded(NPU_ROWS, tmp_path)
        fd = OPEN_FILES[-1].fileno()
        offset = os.lseek(fd, 0, os.SEEK_CUR)
        p.export_chrome_trace(str(tmp_path / "t.json"))
        assert os.lseek(fd, 0, os.SEEK_CUR) == offset


class TestReports:
    def test_npu_operators_table(self, tmp_path, capfd):
        recorded(NPU_ROWS, tmp_path).print_npu_operators()
        assert capfd.readouterr().out == (
            "┌───────────┬──────────────────────┬───────┐\n"
            "│ name      ┆ average_elapsed (ns) ┆ count │\n"
            "╞═══════════╪══════════════════════╪═══════╡\n"
            "│ matmul    ┆ 1500.0               ┆ 1     │\n"
            "│ Execution ┆ 1000.0               ┆ 1     │\n"
            "│ conv      ┆ 300.0                ┆ 1     │\n"
            "└───────────┴──────────────────────┴───────┘\n"
        )

    def test_recorded_names_print_on_one_row_each_with_control_characters_escaped(self, capfd):
        p = profile(Resource.Npu, RecordFormat.PandasDataFrame)
        with p:
            for name in ("over\rwritten", "\x1b[2Jcleared", "two\nlines"):
                with telemetry.record(name, category="npu"):
                    pass
        capfd.readouterr()
        p.print_npu_operators()
        rows = [line.split("┆")[0] for line in capfd.readouterr().out.split("\n")[3:-2]]
        assert sorted(rows) == ["│ \\u{1b}[2Jcleared ", "│ over\\rwritten    ", "│ two\\nlines       "]

    def test_execution_operator_and_inference_tables(self, tmp_path, capfd):
        p = recorded(NPU_ROWS + INFERENCES[:1], tmp_path)
        p.print_npu_executions()
        p.print_external_operators()
        p.print_inferences()
        tables = capfd.readouterr().out.split("┘\n")[:-1]
        header_and_rows = [[line for line in table.splitlines() if line.startswith("│")] for table in tables]
        assert header_and_rows == [
            ["│ trace_id ┆ span_id ┆ pe_index ┆ execution_index ┆ NPU Total ┆ NPU Run ┆ NPU IoWait │",
             "│ t        ┆ 10      ┆ 0        ┆ 0               ┆ 1000      ┆ 500     ┆ 500        │"],
            ["│ trace_id ┆ span_id ┆ thread.id ┆ name   ┆ operator_index ┆ dur  │",
             "│ t        ┆ 20      ┆ 5         ┆ matmul ┆ 0              ┆ 1500 │"],
            ["│ trace_id ┆ span_id ┆ thread.id ┆ dur  │",
             "│ t        ┆ 101     ┆ 7         ┆ 1000 │"],
        ]

    def test_summary_of_ten_inferences(self, tmp_path, capfd):
        recorded(INFERENCES + NPU_ROWS, tmp_path).print_summary()
        assert capfd.readouterr().out == (
            "================================================\n"
            "  Inference Results Summary\n"
            "================================================\n"
            "Inference counts                : 10\n"
            "Min latency (ns)                : 1000\n"
            "Max latency (ns)                : 10000\n"
            "Mean latency (ns)               : 5500\n"
            "Median latency (ns)             : 5500\n"
            "90.0 percentile Latency (ns)    : 9100\n"
            "95.0 percentile Latency (ns)    : 9550\n"
            "97.0 percentile Latency (ns)    : 9730\n"
            "99.0 percentile Latency (ns)    : 9910\n"
            "99.9 percentile Latency (ns)    : 9991\n"
        )

    def test_failures(self, tmp_path, capfd):
        methods = ["print_npu_operators", "print_npu_executions", "print_external_operators", "print_inferences",
                   "print_summary"]
        for method in methods:
            with pytest.raises(profiler_error(), match="^DataFrame is empty.$"):
                getattr(profile(), method)()
        with pytest.raises(profiler_error(), match='^Failed to create summary: no "Inference" span'):
            recorded(NPU_ROWS, tmp_path).print_summary()
        assert capfd.readouterr().out == ""


class TestChromeExport:
    def test_events_of_the_recorded_rows(self, tmp_path, capsys):
        rows = [
            row(1, 1000, 2500, "Qev", "op", operator=0),
            row(2, 3500, 5000, "NPU", "npu op", pe=3, execution=7),
            row(3, 3500, 4000, "NPU", "inst", pe=3, execution=7, instruction=2),
            row(4, 3600, 4000, "Qev", "no index"),
            row(5, 1000, 1001, "Runtime", '"a, b"'),
        ]
        target = tmp_path / "trace.json"
        recorded(rows, tmp_path).export_chrome_trace(str(target))
        assert capsys.readouterr().out == "Export trace event format completed.\n"
        text = target.read_text()
        assert text.startswith("[")
        events = json.loads(text)
        pid = os.getpid()
        assert events == [
            {"name": "op", "cat": "Qev", "ph": "X", "ts": 0.0, "dur": 1.5, "pid": pid, "tid": 1,
             "args": {"operator_index": "0"}},
            {"name": "npu op", "cat": "NPU", "ph": "X", "ts": 2.5, "dur": 1.5, "pid": pid, "tid": 10000003,
             "args": {"pe_index": "3", "execution_index": "7"}},
            {"name": "inst", "cat": "NPU", "ph": "X", "ts": 2.5, "dur": 0.5, "pid": pid, "tid": 10000003,
             "args": {"pe_index": "3", "execution_index": "7", "instruction_index": "2"}},
            {"name": "no index", "cat": "Qev", "ph": "X", "ts": 2.6, "dur": 0.4, "pid": pid, "tid": 1},
            {"name": "a, b", "cat": "Runtime", "ph": "X", "ts": 0.0, "dur": 0.001, "pid": pid, "tid": 1},
            {"ph": "M", "name": "thread_name", "pid": pid, "tid": 10000003, "args": {"name": "NPU 3"}},
        ]

    def test_an_empty_frame_writes_no_file(self, tmp_path, capsys):
        target = tmp_path / "trace.json"
        assert recorded([], tmp_path).export_chrome_trace(str(target)) is None
        assert capsys.readouterr().out == "DataFrame is empty.\n"
        assert not target.exists()

    def test_the_file_name_is_a_text(self, tmp_path):
        with pytest.raises(TypeError, match="filename"):
            recorded([], tmp_path).export_chrome_trace(tmp_path / "trace.json")


def test_the_module_imports_without_pandas_and_pyarrow(tmp_path):
    import subprocess
    import sys
    script = (
        "import sys\n"
        "sys.modules['pandas'] = sys.modules['pyarrow'] = None\n"
        "from velmora.native_runtime.profiler import profile, RecordFormat\n"
        "p = profile(format=RecordFormat.PandasDataFrame)\n"
        "with p:\n"
        "    pass\n"
        "try:\n"
        "    p.get_pandas_dataframe()\n"
        "except ImportError as error:\n"
        "    print('ImportError', error.name)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.stdout == "ImportError pyarrow\n"
