"""The parts of a model file, for tests that take one apart (the CLI's model
file tests and the model-file fuzzer)."""

import json
import struct


def split(data: bytes):
    """The JSON document and the blobs of a well-formed model file."""
    (length,) = struct.unpack_from("<I", data, 12)
    document = json.loads(data[20:20 + length])
    (count,) = struct.unpack_from("<I", data, 20 + length)
    blobs, at = [], 24 + length
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", data, at)
        blobs.append(data[at + 8: at + 8 + n])
        at += 8 + n
    return document, blobs
