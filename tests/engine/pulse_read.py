"""Reads a pulse file with python's struct module, independently of the
engine's writer, and prints its fields one per line as NAME=VALUE."""
import struct
import sys

with open(sys.argv[1], "rb") as f:
    data = f.read()
print(f"size={len(data)}")
if len(data) == 38:
    mark, letters, prefix, product, ftype, major, minor, zero, v1, v2, host, foreign = struct.unpack(
        "<B3sIBBBB14siiHH", data)
    print(f"mark={mark}")
    print(f"letters={letters.decode('ascii')}")
    print(f"prefix={prefix}")
    print(f"product={product}")
    print(f"type={ftype}")
    print(f"version={major}.{minor}")
    print(f"zero={1 if zero == bytes(14) else 0}")
    print(f"value1={v1}")
    print(f"value2={v2}")
    print(f"host={host}")
    print(f"foreign={foreign}")
