#!/usr/bin/env python3
"""Writes large saved states into the fuzzing corpus folder given as the argument: states at and just past the
loader's bounds (nesting, elements, attributes, value length, references, size) and the overlong forms at
the sizes that once crashed the loader. Mutation alone never grows an input this far in a minute.
Each file starts with the byte 1, for which the fuzz target wraps the rest as a saved state."""

import pathlib
import sys

HEAD = b'<?xml version="1.0" encoding="UTF-8"?> <Vimbrel scaleVersion="5">'
PARAMS = b'<PARAM id="input" value="-9"/><PARAM id="mix" value="40"/>'
TAIL = b'</Vimbrel>'


def state(children, head=HEAD):
    return b"\x01" + head + PARAMS + children + TAIL


def attributes(n, stem=b"a"):
    return b"".join(b" %s%05d='v'" % (stem, i) for i in range(n))


def seeds():
    yield "deep", state(b"<a x='1'>" * 62 + b"</a>" * 62 + b"<b>" * 63)
    yield "elements", state(b"".join(b"<e%s%05d/>" % (b"s" * 40, i) for i in range(4093, 0, -1)))
    yield "elements-past", state(b"<x/>" * 4094)
    yield "attributes", state(b"".join(b"<PARAM id='%05d' value='1'%s/>" % (i, attributes(14, b"p%05d" % i))
                                       for i in range(511)))
    yield "values", state(b"<v a='" + b"&lt;" * 1024 + b"'/>" + b"".join(b"<v a='" + b"x" * 1024 + b"'/>" for _ in range(900)))
    yield "references", state(b"<x>" + b"&amp;" * 4094 + b"</x>")
    yield "carried", state(b"".join(b'<PARAM id="%s" value="%s"/>' % (b"%0100d" % i, b"9" * 100) for i in range(4093)))
    yield "blanks", state(b" " * ((1 << 20) - 200))
    yield "overlong-nesting", state(b"\xc0\xbca>" * 26000)
    yield "overlong-declaration", b"\x01<?xml version=\"1.0\"\xe0\x80\xbf><Vimbrel>" + PARAMS + b"<a>" * 100000
    yield "overlong-trim", b"\x01 " + b"\xf0\x80\x80\xbc" * 200000


def main():
    folder = pathlib.Path(sys.argv[1])
    for name, data in seeds():
        (folder / f"large-{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()
