"""Stand-in for the cost model that the generation engine's mock backend asks for the run time
of a pipeline segment: `estimate_cycles(model, phase, position, **kwargs)` returns a tuple of one
cycle count. The figure is a plain formula of the arguments, not a model of the card: what the
engine relies on is the call form, the tuple, and that the same arguments give the same count.

Every call is recorded in `calls` as (model, phase, position, kwargs). Fault switches, for tests
of the engine's handling of a broken estimator, are set with `set_fault` (or, for a process
started by a test, in the environment as E2E_COST_ESTIMATOR_FAULT=raise|wrong_type|slow):
"raise" raises RuntimeError, "wrong_type" returns a text instead of the tuple, and "slow" sleeps
`slow_seconds` (0.5 by default) before answering. `answer`, when not None, is returned as it is
(for tests of the engine's reading of the answer). `reset` clears the calls, the switch and
`answer`.
The engine calls it with the position as "first", "mid" or "last" and the batch as `batch`."""

import os
import time

calls = []
_fault = os.environ.get("E2E_COST_ESTIMATOR_FAULT") or None
slow_seconds = 0.5
answer = None

_FAULTS = ("raise", "wrong_type", "slow")
_PHASE_CYCLES = {"prefill": 4096, "decode": 1024}
# The engine names the position in the model; a number stands for itself.
_POSITIONS = {"first": 0, "mid": 1, "last": 2}


def set_fault(fault):
    """Turns on one fault switch, or all off with None."""
    global _fault
    if fault is not None and fault not in _FAULTS:
        raise ValueError(f"unknown fault {fault!r}; one of {', '.join(_FAULTS)}")
    _fault = fault


def reset():
    global answer
    calls.clear()
    set_fault(None)
    answer = None


def estimate_cycles(model, phase, position, **kwargs):
    calls.append((model, phase, position, dict(kwargs)))
    if _fault == "raise":
        raise RuntimeError("e2e_cost_estimator: the raise fault is on")
    if _fault == "slow":
        time.sleep(slow_seconds)
    if _fault == "wrong_type":
        return "not a cycle count"
    if answer is not None:
        return answer
    batch_size = int(kwargs.get("batch", kwargs.get("batch_size", 1)))
    per_token = _PHASE_CYCLES.get(str(phase), 2048)
    return (1000 + per_token * batch_size * (_POSITIONS.get(position, position) + 1),)
