"""Pipeline objects of the shape the LLM package hands the engine: namespaces read by
attribute, kinds and formats as enumeration members. Tests and benchmarks build them here."""
from enum import Enum
from types import SimpleNamespace

SuperTaskKind = Enum("SuperTaskKind", "INPUT OUTPUT FX DFG EDF SEND RECV REDUCE ALL_REDUCE GATHER ALL_GATHER "
                                      "REDUCE_SCATTER ALL_TO_ALL BROADCAST")
ParamFileFormat = Enum("ParamFileFormat", "SAFETENSORS TORCHSAVE")


def supertask(kind, inputs, outputs, **attributes):
    kind = SuperTaskKind[kind] if isinstance(kind, str) else kind
    return SimpleNamespace(kind=kind, inputs=inputs, outputs=outputs, **attributes)


def compute(inputs, outputs, device="d0", blob="b0", kind="EDF"):
    return supertask(kind, inputs, outputs, device=device, data_blob=blob)


def communication(kind, group, device, inputs, outputs, device_idx=0, **metadata):
    return supertask(kind, inputs, outputs, group=group, device=device, device_idx=device_idx,
                     metadata=SimpleNamespace(**metadata))


def tensor(shape=(2, 3), dtype="f32", **value):
    """A tensor; with keyword arguments, also a parameter value made of them."""
    if not value:
        return SimpleNamespace(shape=list(shape), dtype=dtype)
    return SimpleNamespace(shape=list(shape), dtype=dtype, value=param_value(**value))


def param_value(param_file="p0", name="w", name_in_graph="w", placements=((0, 2), (0, 3))):
    return SimpleNamespace(param_file=param_file, name=name, name_in_graph=name_in_graph, placements=list(placements))


def param_file(path="/params/model.safetensors", format="SAFETENSORS"):
    return SimpleNamespace(path=path, format=ParamFileFormat[format] if isinstance(format, str) else format)


def tensor_metadata(shape=(1, 8), dtype="f16", idx=0):
    return SimpleNamespace(idx=idx, shape=list(shape), dtype=dtype)


def tensor_slice(origin, device="d0", placements=((0, 1), (0, 8)), dtype="f16"):
    return SimpleNamespace(placements=list(placements), origin=origin, dtype=dtype, device=device)


def metadata(inputs=None, outputs=None, slice_inputs=None, slice_outputs=None):
    return SimpleNamespace(tensors=SimpleNamespace(inputs=inputs or {}, outputs=outputs or {}),
                           tensor_slices=SimpleNamespace(inputs=slice_inputs or {}, outputs=slice_outputs or {}))


def topology(devices, type="topology"):
    return SimpleNamespace(type=type, devices=devices)


def pipeline(supertasks=None, tensors=None, name="m-kv0-b1-attn8", devices=None, device_constraints=(), blobs=None,
             param_files=None, meta=None, version="0.1.0"):
    """By default one compute supertask on "d0" between the input and output supertasks."""
    if supertasks is None:
        supertasks = {"in": supertask("INPUT", [], ["x"]), "a": compute(["x"], ["y"]),
                      "out": supertask("OUTPUT", ["y"], [])}
    if tensors is None:
        tensors = {name: tensor() for task in supertasks.values() for name in [*task.inputs, *task.outputs]}
    return SimpleNamespace(
        version=version, blobs={"b0": object()} if blobs is None else blobs,
        param_files={"p0": param_file()} if param_files is None else param_files,
        devices={"d0": "npu:0:0-3", "d1": "npu:1:0-3"} if devices is None else devices,
        device_constraints=list(device_constraints), name=name, tensors=tensors, supertasks=supertasks,
        metadata=meta or metadata())


def chain_pipeline(name, supertasks, tensors):
    """A pipeline of `supertasks` compute supertasks in a chain on two devices, with `tensors`
    tensors in all, the ones beyond the chain's links parameters of the first supertask."""
    links = [f"t{i}" for i in range(supertasks + 1)]
    params = [f"w{i}" for i in range(max(0, tensors - len(links)))]
    tasks = {"in": supertask("INPUT", [], [links[0]]), "out": supertask("OUTPUT", [links[-1]], [])}
    for i in range(supertasks):
        inputs = [links[i], *params] if i == 0 else [links[i]]
        tasks[f"s{i}"] = compute(inputs, [links[i + 1]], device=f"d{i % 2}", blob=f"b{i % 2}")
    table = {link: tensor((1, 4096)) for link in links}
    table.update({w: tensor((64, 64), "bf16", name=w, name_in_graph=w) for w in params})
    kv = {f"past_key_values_{i // 2}_{i % 2}": tensor_metadata() for i in range(8)}
    slices = {f"{key}.slice": tensor_slice(key, device=f"d{i % 2}") for i, key in enumerate(kv)}
    return pipeline(tasks, table, name=name, blobs={"b0": object(), "b1": object()},
                    meta=metadata({"input_ids": tensor_metadata((1, 128), "i32"), **kv}, {"logits": tensor_metadata()},
                                  slices))
