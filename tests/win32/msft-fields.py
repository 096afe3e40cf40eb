#!/usr/bin/env python3
"""The stored fields of two compiled type libraries (MSFT format), side by side.

Offsets into the name, string, GUID and type-descriptor tables are resolved to what they point
at, so two libraries that store the same things in another order compare equal; what remains are
the words a writer chose differently. Prints one line per field that differs, as
"field: ours | theirs". With --expect FILE, exits 1 unless the differing fields are exactly the
ones FILE lists (its first word on each line that is not blank or a comment).

usage: msft-fields.py OURS.tlb THEIRS.tlb [--expect FILE]
"""
import struct
import sys


def fields(path):
    d = open(path, 'rb').read()
    i32 = lambda o: struct.unpack_from('<i', d, o)[0]
    u32 = lambda o: struct.unpack_from('<I', d, o)[0]
    u16 = lambda o: struct.unpack_from('<H', d, o)[0]
    assert d[:4] == b'MSFT', path
    ntypes, varflags = i32(0x20), i32(0x14)
    segdir = 0x54 + (4 if varflags & 0x100 else 0) + 4 * ntypes
    seg = [(i32(segdir + 16 * s), i32(segdir + 16 * s + 4)) for s in range(15)]
    name = lambda off: '-' if off < 0 else d[seg[7][0] + off + 12:seg[7][0] + off + 12 + (i32(seg[7][0] + off + 8) & 0xFF)].decode('latin1')
    text = lambda off: '-' if off < 0 else d[seg[8][0] + off + 2:seg[8][0] + off + 2 + u16(seg[8][0] + off)].decode('latin1')
    guid = lambda off: '-' if off < 0 else d[seg[5][0] + off:seg[5][0] + off + 16].hex()

    def href(h):
        if h == -1:
            return '-'
        if h & 1:
            return 'import:' + guid(i32(seg[1][0] + (h & ~3) + 8))
        return 'type:%d' % (h // 0x64)

    def tdesc(enc):
        if enc < 0:
            return 'vt%d' % (enc & 0xFFF)
        first, second = u32(seg[9][0] + enc), i32(seg[9][0] + enc + 4)
        vt = first & 0xFFFF
        inner = href(second) if vt == 29 else tdesc(second)
        return 'vt%d(%s) hi=0x%04x' % (vt, inner, first >> 16)

    out = {}
    hdr = ['magic', 'format', 'guid', 'lcid', 'lcid2', 'varflags', 'version', 'flags', 'ntypes', 'helpstring',
           'helpstringcontext', 'helpcontext', 'nametablecount', 'nametablechars', 'name', 'helpfile',
           'custdata', 'guidhashsize', 'namehashsize', 'dispatchhref', 'nimpinfos']
    for k, f in enumerate(hdr):
        v = i32(4 * k)
        resolve = {'guid': guid, 'helpstring': text, 'name': name, 'helpfile': text, 'dispatchhref': href}
        out['header.' + f] = resolve[f](v) if f in resolve else '0x%x' % (v & 0xFFFFFFFF)
    names = {}
    o, n = seg[7]
    p = 0
    while p < n:
        length = i32(o + p + 8)
        nm = name(p)
        names[nm] = (i32(o + p), length >> 8)
        p += 12 + (((length & 0xFF) + 3) & ~3)
    for nm, (owner, hashword) in sorted(names.items()):
        out['name[%s].hash' % nm] = '0x%04x' % (hashword >> 8)
        out['name[%s].flags' % nm] = '0x%02x' % (hashword & 0xFF)
        out['name[%s].owner' % nm] = href(owner) if owner >= 0 else '%d' % owner
    o, n = seg[5]
    for p in range(0, n, 24):
        g = guid(p)
        owner = i32(o + p + 16)
        out['guid[%s].owner' % g] = '%d' % owner if owner < 0 or not owner & 1 and owner % 0x64 else href(owner)
    imp = seg[2][0]
    out['import.file'] = d[imp + 14:imp + 14 + (u16(imp + 12) >> 2)].decode('latin1')
    out['import.version'] = '0x%x' % i32(imp + 8)
    out['import.lcid'] = '0x%x' % i32(imp + 4)
    out['import.guid'] = guid(i32(imp))
    o = seg[1][0]
    out['impinfo[0].flags'] = '0x%x' % i32(o)
    ti = ['typekind', 'memoffset', 'res2', 'res3', 'res4', 'res5', 'cElement', 'res7', 'res8', 'res9', 'resA',
          'guid', 'flags', 'name', 'version', 'helpstring', 'helpstringcontext', 'helpcontext', 'custdata',
          'cImplTypes|cbSizeVft', 'size', 'datatype1', 'datatype2', 'res18', 'res19']
    for t in range(ntypes):
        b = seg[0][0] + 0x64 * t
        tname = name(i32(b + 0x34))
        for k, f in enumerate(ti):
            v = i32(b + 4 * k)
            if f == 'memoffset':
                continue  # where the records lie in the file
            kind = i32(b) & 0xF
            if f == 'datatype1':
                v = href(v) if kind != 5 else 'reftab'
            else:
                resolve = {'guid': guid, 'name': name, 'helpstring': text}
                v = resolve[f](v) if f in resolve else '0x%x' % (v & 0xFFFFFFFF)
            out['type[%s].%s' % (tname, f)] = v
        nf = i32(b + 0x18) & 0xFFFF
        if not nf:
            continue
        mo = i32(b + 4)
        recs = mo + 4
        arrays = recs + i32(mo)
        for j in range(nf):
            r = recs + i32(arrays + 4 * (2 * nf + j))
            fname = '%s.%s#%d' % (tname, name(i32(arrays + 4 * (nf + j))), j)
            ln = i32(r) & 0xFFFF
            nargs = u16(r + 20)
            out['func[%s].recordsize' % fname] = '0x%x' % ln
            out['func[%s].return' % fname] = tdesc(i32(r + 4))
            out['func[%s].flags' % fname] = '0x%x' % i32(r + 8)
            out['func[%s].oVft' % fname] = '%d' % u16(r + 12)
            out['func[%s].readsize' % fname] = '0x%x' % u16(r + 14)
            out['func[%s].FKCCIC' % fname] = '0x%08x' % u32(r + 16)
            out['func[%s].nrargs' % fname] = '0x%x' % i32(r + 20)
            out['func[%s].memid' % fname] = '0x%x' % (u32(arrays + 4 * j))
            base = r + ln - 12 * nargs
            for a in range(nargs):
                q = base + 12 * a
                out['func[%s].param%d.type' % (fname, a)] = tdesc(i32(q))
                out['func[%s].param%d.name' % (fname, a)] = name(i32(q + 4))
                out['func[%s].param%d.flags' % (fname, a)] = '0x%x' % i32(q + 8)
    for s, segname in ((11, 'custdata'), (12, 'cdguids')):
        out['segment.' + segname] = '%d bytes' % max(seg[s][1], 0)
    return out


def main():
    args = sys.argv[1:]
    expect = None
    if '--expect' in args:
        k = args.index('--expect')
        expect = args[k + 1]
        del args[k:k + 2]
    ours, theirs = fields(args[0]), fields(args[1])
    differing = []
    for key in sorted(set(ours) | set(theirs)):
        a, b = ours.get(key, '(none)'), theirs.get(key, '(none)')
        if a != b:
            differing.append(key)
            print('%s: %s | %s' % (key, a, b))
    if expect is None:
        return 0
    listed = []
    for line in open(expect):
        line = line.strip()
        if line and not line.startswith('#'):
            listed.append(line.split()[0])
    unexpected = [k for k in differing if k not in listed]
    gone = [k for k in listed if k not in differing]
    for k in unexpected:
        print('NOT LISTED: ' + k)
    for k in gone:
        print('LISTED BUT EQUAL: ' + k)
    return 1 if unexpected or gone else 0


sys.exit(main())
