"""The telemetry submodule: Profiler writes an Arrow profile directory of the spans of the
target "telemetry"; record marks Python regions with a category and named arguments."""

import inspect
import os
import re
import time

import pyarrow as pa
import pyarrow.ipc
import pytest

from velmora.native_runtime import profiler, telemetry
from velmora.native_runtime.telemetry import Profiler, record


def error_class(make_error):
    try:
        make_error()
    except Exception as error:
        return type(error)


TelemetryError = error_class(lambda: Profiler("p", "never written").__exit__(None, None, None))
ProfileError = error_class(lambda: profiler.profile().__exit__(None, None, None))


def read_table(path):
    return pa.ipc.open_file(path).read_all().to_pylist()


def test_output_path_joins_the_process_id_and_the_time(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = int(time.time() * 1000)
    paths = {path: Profiler("p", path).output_path for path in ("out", "out/", "")}
    after = int(time.time() * 1000)
    assert list(tmp_path.iterdir()) == []  # nothing is written by a Profiler never enabled
    for given, made in paths.items():
        match = re.fullmatch(re.escape(given.rstrip("/")) + r"/?(\d+)/(\d+)", made)
        assert match and int(match[1]) == os.getpid() and before <= int(match[2]) <= after, made
    assert paths["out/"].startswith("out/") and not paths["out/"].startswith("out//")
    assert paths[""].startswith(str(os.getpid()))


def test_signatures_and_traits():
    assert Profiler.__text_signature__ == "(name, path)"
    assert str(inspect.signature(Profiler)) == "(name, path)"
    assert str(inspect.signature(record)) == "(name, category=None, **kwargs)"
    assert Profiler.enable.__text_signature__ == "($self)"
    assert Profiler.output_path.__doc__ is None
    assert TelemetryError.__module__ == "telemetry" and TelemetryError.__name__ == "ProfilerError"
    assert TelemetryError is not ProfileError and TelemetryError.__doc__ == "Errors from profiler."
    assert type(record("r")) is not type(profiler.profile().record("r"))
    assert type(record("r")).__name__ == "ProfilerRecordObject"


def test_enable_once_exit_once(tmp_path):
    p = Profiler("p", str(tmp_path))
    with pytest.raises(TelemetryError, match="^Profiler context is ended without enabled$"):
        p.__exit__(None, None, None)
    p.enable()
    with pytest.raises(TelemetryError, match="^Profiler is already enabled$"):
        p.__enter__()
    with pytest.raises(TelemetryError) as raised:
        p.enable()
    assert not isinstance(raised.value, ProfileError)
    with pytest.raises(TelemetryError, match="^ProfilerRecordObject is exited without entered$"):
        record("r").__exit__(None, None, None)


def test_a_profile_path_with_a_nul_byte_makes_no_directory(tmp_path, capfd):
    with Profiler("p", str(tmp_path / "a\0b")):
        pass
    assert os.listdir(tmp_path) == []
    assert "file name contained an unexpected NUL byte" in capfd.readouterr().err


@pytest.mark.parametrize("call", [
    lambda text: Profiler(text, "never written"),
    lambda text: Profiler("p", "never/" + text),
    lambda text: Profiler("p", "never written").record(text),
    lambda text: record(text),
    lambda text: record("r", text),
    lambda text: profiler.profile().record(text),
    lambda text: profiler.profile().get_pandas_dataframe_with_filter(text, "x"),
    lambda text: profiler.profile().get_pandas_dataframe_with_filter("name", text),
])
def test_a_text_without_a_utf8_form_is_refused_as_the_interpreter_encodes_it(call):
    # A lone surrogate has no UTF-8 form: the argument is a str still, and the error says why it
    # cannot be taken.
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        call("a\ud800")


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def test_records_with_categories_and_arguments_reach_the_profile_directory(tmp_path):
    p = Profiler("mine", str(tmp_path))
    with p as entered:
        assert entered is p
        with p.record("plain"):
            pass
        with record("step", category="npu", size=4, label="a, b", odd=Unprintable(), empty="", lone="a\ud800b"):
            pass
    directory = p.output_path
    spans = read_table(os.path.join(directory, "span.arrow"))
    assert [(span["name"], span["category"]) for span in spans] == [("plain", "telemetry"), ("step", "npu")]
    arguments = read_table(os.path.join(directory, "argument.arrow"))
    step_id = spans[1]["span_id"]
    step_arguments = {a["key"]: a["value"] for a in arguments if a["span_id"] == step_id and a["key"] in
                      ("size", "label", "odd", "empty", "lone")}
    # A str that UTF-8 cannot hold is no failure of str: its text stays, the surrogate replaced.
    assert step_arguments == {"size": "4", "label": "a, b", "odd": "<unprintable Unprintable object>", "empty": "",
                              "lone": "a\ufffd\ufffd\ufffdb"}


def test_a_record_logs_one_line_whatever_its_texts_hold():
    # In a child process, so that the log set-up of other tests does not hide the INFO lines.
    import subprocess
    import sys
    script = (
        "from velmora.native_runtime.telemetry import record\n"
        "texts = {'line': 'a\\n WARN forged: event', 'cr': 'b\\rc', 'esc': '\\x1b[2Jd', 'nul': 'e\\0f'}\n"
        "with record('step\\nname', category='telemetry\\n', **texts):\n"
        "    pass\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "NO_COLOR": "1"})
    lines = [line for line in (run.stdout + run.stderr).decode().splitlines(keepends=True) if "__argument__" in line]
    assert len(lines) == 4, lines
    assert all("record{cat=telemetry\\n name=step\\nname}: telemetry: " in line for line in lines), lines
    written = {line.split(" key=")[1].split(" value=")[0]: line.split(" value=")[1] for line in lines}
    assert written == {"line": "a\\n WARN forged: event\n", "cr": "b\\rc\n", "esc": "\\u{1b}[2Jd\n",
                       "nul": "e\\0f\n"}


def test_default_category_is_not_kept_by_a_profile(tmp_path):
    pytest.importorskip("pandas")
    p = profiler.profile(profiler.Resource.All, profiler.RecordFormat.PandasDataFrame)
    with p:
        with record("telemetry only"):
            pass
    assert p.get_pandas_dataframe().empty


def test_the_profile_starts_when_the_profiler_is_made(tmp_path):
    # In a child process, so that the log set-up of other tests does not hide the INFO line.
    import subprocess
    import sys
    script = (
        "import json, os, sys, time\n"
        "from velmora.native_runtime.telemetry import Profiler\n"
        "before = int(time.time())\n"
        "p = Profiler('p', sys.argv[1])\n"
        "made = int(time.time())\n"
        "print('made', file=sys.stderr, flush=True)\n"
        "while int(time.time()) == made:\n"
        "    time.sleep(0.02)\n"
        "with p:\n"
        "    pass\n"
        "metadata = json.load(open(os.path.join(p.output_path, 'metadata.json')))\n"
        "print(before, made, metadata['start_timestamp'])\n"
    )
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "NO_COLOR": "1"})
    before, made, start = map(int, run.stdout.split())
    assert before <= start <= made  # the enable came in a later second
    enabled = "Profiling with velmora-telemetry is enabled"
    assert run.stderr.count(enabled) == 1 and run.stderr.index(enabled) < run.stderr.index("made\n"), run.stderr
