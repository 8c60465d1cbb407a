"""Minimal GGUF (version 3) writer: typed key/values and F32, F16 and Q8_0 tensors.

Written for the test-model makers; it knows only what they store. Tensor extents are given in
the tensor library's order (innermost first); data is aligned to 32 bytes.
"""

import struct
import numpy as np

ALIGN = 32

T_UINT8, T_INT8, T_UINT16, T_INT16, T_UINT32, T_INT32, T_FLOAT32, T_BOOL, T_STRING, T_ARRAY, \
    T_UINT64, T_INT64, T_FLOAT64 = range(13)

GGML_F32, GGML_F16, GGML_Q5_1, GGML_Q8_0 = 0, 1, 7, 8


def _str(s):
    b = s.encode() if isinstance(s, str) else bytes(s)
    return struct.pack("<Q", len(b)) + b


class GGUFWriter:
    def __init__(self):
        self.kv = []       # (key, type, payload bytes)
        self.tensors = []  # (name, extents, ggml type, bytes)

    # -- key/values; each takes the GGUF type explicitly so tests can store wrong types on purpose
    def add(self, key, vtype, value, elem_type=None):
        self.kv.append((key, vtype, self._encode(vtype, value, elem_type)))

    def u32(self, key, v):
        self.add(key, T_UINT32, v)

    def i32(self, key, v):
        self.add(key, T_INT32, v)

    def f32(self, key, v):
        self.add(key, T_FLOAT32, v)

    def bool(self, key, v):
        self.add(key, T_BOOL, v)

    def string(self, key, v):
        self.add(key, T_STRING, v)

    def array(self, key, elem_type, values):
        self.add(key, T_ARRAY, values, elem_type)

    def remove(self, key):
        self.kv = [e for e in self.kv if e[0] != key]

    def _encode(self, vtype, v, elem_type=None):
        if vtype == T_UINT32:
            return struct.pack("<I", v)
        if vtype == T_INT32:
            return struct.pack("<i", v)
        if vtype == T_FLOAT32:
            return struct.pack("<f", v)
        if vtype == T_BOOL:
            return struct.pack("<B", 1 if v else 0)
        if vtype == T_STRING:
            return _str(v)
        if vtype == T_UINT64:
            return struct.pack("<Q", v)
        if vtype == T_ARRAY:
            head = struct.pack("<IQ", elem_type, len(v))
            if elem_type == T_STRING:
                return head + b"".join(_str(s) for s in v)
            if elem_type == T_INT32:
                return head + np.asarray(v, dtype="<i4").tobytes()
            if elem_type == T_UINT32:
                return head + np.asarray(v, dtype="<u4").tobytes()
            if elem_type == T_FLOAT32:
                return head + np.asarray(v, dtype="<f4").tobytes()
            raise ValueError("array element type %d" % elem_type)
        raise ValueError("value type %d" % vtype)

    # -- tensors
    def tensor(self, name, extents, gtype, data):
        self.tensors.append((name, list(extents), gtype, data))

    def write(self, path):
        with open(path, "wb") as f:
            f.write(b"GGUF")
            f.write(struct.pack("<IQQ", 3, len(self.tensors), len(self.kv)))
            for key, vtype, payload in self.kv:
                f.write(_str(key))
                f.write(struct.pack("<I", vtype))
                f.write(payload)
            offset = 0
            offsets = []
            for name, ext, gtype, data in self.tensors:
                offsets.append(offset)
                offset += len(data)
                offset = (offset + ALIGN - 1) // ALIGN * ALIGN
            for (name, ext, gtype, data), off in zip(self.tensors, offsets):
                f.write(_str(name))
                f.write(struct.pack("<I", len(ext)))
                f.write(struct.pack("<%dQ" % len(ext), *ext))
                f.write(struct.pack("<IQ", gtype, off))
            pos = f.tell()
            f.write(b"\0" * ((ALIGN - pos % ALIGN) % ALIGN))
            for (name, ext, gtype, data), off in zip(self.tensors, offsets):
                f.write(data)
                f.write(b"\0" * ((ALIGN - len(data) % ALIGN) % ALIGN))
