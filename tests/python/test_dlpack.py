"""The DLPack exchange of buffers with torch and other producers and consumers: imports over
the producer's memory, exports that hold the buffer's lock until the consumer lets go, and the
checks of both. The capsules' records are read with ctypes, as a consumer reads them."""

import ctypes
import gc
import subprocess
import textwrap

import numpy as np
import pytest
import torch

import velmora.native_runtime as nr
from test_npu_devices import ROOT, Card

ts = nr._test_support

ctypes.pythonapi.PyCapsule_GetName.restype = ctypes.c_char_p
ctypes.pythonapi.PyCapsule_GetName.argtypes = [ctypes.py_object]
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32),
                ("ndim", ctypes.c_int32), ("code", ctypes.c_uint8), ("bits", ctypes.c_uint8),
                ("lanes", ctypes.c_uint16), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class Versioned(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32), ("manager_ctx", ctypes.c_void_p),
                ("deleter", ctypes.c_void_p), ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]


def capsule_name(capsule) -> str:
    return ctypes.pythonapi.PyCapsule_GetName(capsule).decode()


def versioned_record(capsule) -> Versioned:
    return Versioned.from_address(ctypes.pythonapi.PyCapsule_GetPointer(capsule, b"dltensor_versioned"))


class Recording:
    """A producer that hands on a torch tensor's capsule, optionally edited, and keeps it."""

    def __init__(self, tensor, device=None, edit=None):
        self.tensor, self.device, self.edit, self.capsule = tensor, device, edit, None

    def __dlpack_device__(self):
        return self.device or self.tensor.__dlpack_device__()

    def __dlpack__(self, **kwargs):
        self.capsule = self.tensor.__dlpack__(**kwargs)
        if self.edit:
            self.edit(versioned_record(self.capsule))
        return self.capsule


class Unversioned:
    """A producer from before the keywords: it refuses them."""

    def __init__(self, array):
        self.array, self.capsule = array, None

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()

    def __dlpack__(self):
        self.capsule = self.array.__dlpack__()
        return self.capsule


@pytest.mark.parametrize("arguments, device", [
    ({"length": 0, "device": "npu:1:4-7"}, (12, 66567)),
    ({"length": 4, "cpu_index": 2, "cpu_flags": 1}, (12, 16773122)),
    ({"length": 4, "cpu_index": 0xF5, "cpu_flags": 1}, (12, 16777205)),
    ({"length": 4, "cpu_index": 2}, (1, 0)),
])
def test_an_export_names_its_buffer_device(arguments, device):
    exported, _, _ = ts._dlpack_export(**arguments)
    assert exported.__dlpack_device__() == device


def test_export_methods_show_their_signatures():
    exported, _, _ = ts._dlpack_export(4)
    members = vars(type(exported))
    assert [(name, members[name].__text_signature__, members[name].__doc__)
            for name in ("__dlpack_device__", "__dlpack__")] == [
        ("__dlpack_device__", "($self)", None),
        ("__dlpack__", "($self, *, stream=None, max_version=None, dl_device=None, copy=None)", None)]
    with pytest.raises(TypeError):
        exported.__dlpack__(None)
    assert capsule_name(exported.__dlpack__(stream=None, max_version=(1, 0))) == "dltensor_versioned"


@pytest.mark.parametrize("write, flags", [(False, 1), (True, 0)])
def test_a_host_export_describes_the_whole_buffer_and_is_consumed_once(write, flags):
    exported, _, _ = ts._dlpack_export(12, write=write)
    capsule = exported.__dlpack__(max_version=(1, 0))
    assert capsule_name(capsule) == "dltensor_versioned"
    record = versioned_record(capsule)
    tensor = record.dl_tensor
    assert (record.major, record.minor, record.flags) == (1, 0, flags)
    assert (tensor.device_type, tensor.device_id, tensor.ndim, tensor.shape[0]) == (1, 0, 1, 12)
    assert (tensor.code, tensor.bits, tensor.lanes, bool(tensor.strides)) == (2, 32, 1, False)
    for again in (lambda: exported.__dlpack__(), exported.__dlpack_device__):
        with pytest.raises(BufferError, match="^tensor have been already consumed$"):
            again()
    plain, _, _ = ts._dlpack_export(12)
    assert capsule_name(plain.__dlpack__()) == "dltensor"


@pytest.mark.parametrize("device, keywords, error, message", [
    (None, {"stream": 0}, BufferError, "CPU doesn't support any stream"),
    (None, {"dl_device": (1, 0)}, TypeError, "`dl_device` requires DLPack 1.0 or later"),
    (None, {"copy": True}, TypeError, "`copy` requires DLPack 1.0 or later"),
    (None, {"max_version": (1, 0), "dl_device": (2, 0)}, BufferError, "unsupported device type for `dl_device`"),
    (None, {"max_version": (1, 0), "dl_device": (1, 1)}, BufferError, "CPU device_id should be zero"),
    ("npu:1:4-7", {"max_version": (1, 0), "dl_device": (1, 0), "copy": False}, BufferError,
     "copy required for given device"),
    ("npu:1:4-7", {"stream": 1}, BufferError, "NPU doesn't support any stream"),
])
def test_export_refusals(device, keywords, error, message):
    exported, can_write, _ = ts._dlpack_export(0 if device else 4, device=device)
    with pytest.raises(error, match=f"^{message}$"):
        exported.__dlpack__(**keywords)
    with pytest.raises(BufferError, match="already consumed"):
        exported.__dlpack__()
    if not device:
        assert can_write()  # a failed export lets the lock go


def test_a_host_export_asked_for_the_host_is_not_copied():
    first, _, again = ts._dlpack_export(4)
    direct = first.__dlpack__(max_version=(1, 0))
    asked = again().__dlpack__(max_version=(1, 0), dl_device=(1, 0))
    assert versioned_record(asked).flags == 1
    assert versioned_record(asked).dl_tensor.data == versioned_record(direct).dl_tensor.data


def test_an_npu_export_without_copy_given_is_copied_to_the_host():
    exported, _, _ = ts._dlpack_export(0, device="npu:1:4-7")
    capsule = exported.__dlpack__(max_version=(1, 0), dl_device=(1, 0), stream=None)
    record = versioned_record(capsule)
    assert record.flags == 0b11 and record.dl_tensor.device_type == 1


CARD_EXPORT = textwrap.dedent("""
    import ctypes
    import sys

    sys.path.insert(0, sys.argv[1])
    import velmora.native_runtime as nr
    from test_dlpack import versioned_record

    # The copy reads under the export's own lock, a write lock as well as a read lock: it waits
    # for no other. Flag bit 0 is the read lock, bit 1 the copy.
    cases = [({"device": "npu:0:0", "on_card": True}, {"dl_device": (1, 0)}),
             ({"cpu_index": 2, "cpu_flags": 1}, {"dl_device": (1, 0)}),
             ({}, {"copy": True})]
    for arguments, keywords in cases:
        for write, flags in [(False, 0b11), (True, 0b10)]:
            exported, can_write, _ = nr._test_support._dlpack_export(12, write=write, **arguments)
            capsule = exported.__dlpack__(max_version=(1, 0), **keywords)
            record = versioned_record(capsule)
            values = (ctypes.c_float * 12).from_address(record.dl_tensor.data)
            seen = (record.flags, record.dl_tensor.device_type, list(values))
            assert seen == (flags, 1, [float(i) for i in range(12)]), (arguments, write, seen)
            assert not can_write()
            del capsule
            assert can_write()
    # A copy asked for on the buffer's own NPU is made there, in other memory of that core.
    for write, flags in [(False, 0b11), (True, 0b10)]:
        exported, can_write, again = nr._test_support._dlpack_export(12, write=write, device="npu:0:0", on_card=True)
        capsule = exported.__dlpack__(max_version=(1, 0), copy=True)
        record = versioned_record(capsule)
        seen = (record.flags, record.dl_tensor.device_type, record.dl_tensor.device_id)
        assert seen == (flags, 12, 0), (write, seen)
        if not write:
            direct = again().__dlpack__(max_version=(1, 0))
            assert versioned_record(direct).dl_tensor.data != record.dl_tensor.data
    print("ran")
""")


def test_an_export_that_copies_reads_under_its_own_lock(tmp_path):
    # In a child process: a copy that waited for a lock the export holds would never return.
    child = Card(tmp_path).python(CARD_EXPORT, ROOT / "tests" / "python")
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("an export's copy still waits after 60 s")
    assert child.returncode == 0, err
    assert "ran" in out.splitlines()


@pytest.mark.parametrize("length, shape, strides, offset, message", [
    (6, [2, 3], [-3, 1], 0, "TensorLayout implies a negative buffer offset"),
    (5, [2, 3], [1, 2], 0, "Insufficient buffer for given TensorLayout"),
    (6, [2, 3], [1], 0, "TensorLayout error: `shape` and `strides` do not agree on the number of dimensions"),
])
def test_export_layouts_must_lie_inside_the_buffer(length, shape, strides, offset, message):
    with pytest.raises(BufferError, match=f"^{message}$"):
        ts._dlpack_export(length, shape=shape, strides=strides, offset=offset)


def test_export_layouts_reach_the_elements_they_name():
    exported, _, _ = ts._dlpack_export(6, shape=[2, 3], strides=[-3, 1], offset=3)
    capsule = exported.__dlpack__(max_version=(1, 0))
    record = versioned_record(capsule)
    tensor = record.dl_tensor
    assert [tensor.strides[0], tensor.strides[1]] == [-3, 1]
    element_zero = ctypes.c_float.from_address(tensor.data).value
    assert element_zero == 3.0  # the element at offset 3; the walk reaches elements 0 to 5
    exported, _, _ = ts._dlpack_export(6, shape=[2, 3], strides=[1, 2])
    torch.testing.assert_close(torch.from_dlpack(exported), torch.tensor([[0.0, 2, 4], [1, 3, 5]]))


def test_torch_holds_the_lock_until_it_lets_the_tensor_go():
    exported, can_write, _ = ts._dlpack_export(12, write=True)
    tensor = torch.from_dlpack(exported)
    torch.testing.assert_close(tensor, torch.arange(12, dtype=torch.float32))
    del exported
    assert not can_write()
    del tensor
    assert can_write()


def test_a_capsule_never_consumed_lets_the_lock_go_when_collected():
    exported, can_write, _ = ts._dlpack_export(4)
    capsule = exported.__dlpack__(max_version=(1, 0))
    del exported
    gc.collect()
    assert not can_write()
    del capsule
    gc.collect()
    assert can_write()


def test_an_import_shares_the_producers_memory():
    tensor = torch.arange(6, dtype=torch.float32).reshape(2, 3)
    producer = Recording(tensor)
    imported = ts._dlpack_import(producer)
    assert imported == {"type": "f32", "start": 0, "len": 6, "address": tensor.data_ptr(), "writable": True,
                        "shape": [2, 3], "strides": [], "base": 0}
    assert capsule_name(producer.capsule) == "used_dltensor_versioned"
    transposed = ts._dlpack_import(tensor.t())
    assert (transposed["shape"], transposed["strides"], transposed["len"]) == ([3, 2], [1, 3], 6)
    old = Unversioned(np.arange(4, dtype=np.int16))
    assert ts._dlpack_import(old)["type"] == "i16"
    assert capsule_name(old.capsule) == "used_dltensor"


def test_an_import_of_a_read_only_export_is_not_writable():
    exported, _, _ = ts._dlpack_export(4)
    assert ts._dlpack_import(exported)["writable"] is False


def test_an_empty_tensor_imports_without_strides_and_without_data():
    def bare(record):
        record.dl_tensor.strides, record.dl_tensor.data = None, None

    imported = ts._dlpack_import(Recording(torch.zeros(2, 0), edit=bare))
    assert (imported["len"], imported["shape"], imported["strides"]) == (0, [2, 0], [])
    # With the strides torch gives, the layout refuses it.
    with pytest.raises(BufferError, match="^Empty tensors should be considered C-contiguous"):
        ts._dlpack_import(torch.zeros(2, 0))


def negative_stride(record):
    record.dl_tensor.strides[0] = -1


def major_two(record):
    record.major = 2


def no_data(record):
    record.dl_tensor.data = None


@pytest.mark.parametrize("producer, message", [
    (torch.zeros(2, dtype=torch.complex64), "unsupported data type"),
    # Its memory holds 1 and 2, the view's values are -1 and -2.
    (torch.tensor([1 + 1j, 2 + 2j]).conj().imag,
     r"Can't export tensors with the negative bit set, use tensor\.resolve_neg\(\)"),
    (Recording(torch.zeros(2), device=(1, 1)), "CPU device_id should be zero"),
    (Recording(torch.zeros(2), edit=major_two), "unsupported DLPack major version"),
    # The buffer would start at element zero and the walk would reach the memory before it.
    (Recording(torch.zeros(2, 3)[:, :1], edit=negative_stride), "negative strides are not yet supported"),
    # The run would read and write at address zero; torch's fake tensors export such a record.
    (Recording(torch.zeros(2), edit=no_data), "a DLPack tensor with elements but no data"),
])
def test_import_refusals(producer, message):
    with pytest.raises(BufferError, match=f"^{message}$"):
        ts._dlpack_import(producer)


@pytest.mark.parametrize("device, error", [
    ((1, 2**40), OverflowError),
    ((2**31, 0), OverflowError),
    ((1, 0, 0), TypeError),
    ([1, 0], TypeError),
    ((1.0, 0), TypeError),
])
def test_a_device_that_is_not_two_32_bit_integers_is_refused(device, error):
    with pytest.raises(error, match="__dlpack_device__"):
        ts._dlpack_import(Recording(torch.zeros(2), device=device))
