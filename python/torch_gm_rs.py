"""The module `torch_gm_rs`: made by its own initialisation entry of the extension module's
shared object. This loader runs that entry from the very file of `velmora.native_runtime`,
which the dynamic loader then shares (a copy of the file would duplicate every process-wide
state), and puts the module it makes in its own place."""

import importlib.machinery
import importlib.util
import sys

from velmora import native_runtime as _native_runtime

_loader = importlib.machinery.ExtensionFileLoader(__name__, _native_runtime.__file__)
_spec = importlib.util.spec_from_file_location(__name__, _native_runtime.__file__, loader=_loader)
sys.modules[__name__] = importlib.util.module_from_spec(_spec)
