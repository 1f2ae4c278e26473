"""Checks the ad-hoc code signature of a thin arm64 Mach-O executable: usage FILE.

Apple silicon starts no program whose pages do not match the hashes of its code directory, so
a change made after the link (stripping, say) makes the file unusable there, which nothing on
this machine would otherwise notice. The signature must be ad hoc (no identity needed) and cover
every page of the file up to the signature itself, each page's SHA-256 as recorded.
"""
import hashlib
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


def check(data):
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        return "not a thin 64-bit Mach-O file"
    offset = 32
    signature = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, offset + 8)
        offset += size
    if signature is None:
        return "no code signature"
    dataoff, datasize = signature
    blob = data[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return "the signature is not an embedded signature"
    slots = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    if CSSLOT_CODEDIRECTORY not in slots:
        return "the signature has no code directory"
    cd = blob[slots[CSSLOT_CODEDIRECTORY]:]
    (magic, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", cd, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        return "the code directory is not one"
    if not flags & CS_ADHOC:
        return "the signature is not ad hoc"
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        return f"the code directory's hashes are not SHA-256 (type {hash_type})"
    if code_limit != dataoff:
        return f"the signature covers {code_limit} bytes, not the {dataoff} before it"
    page = 1 << page_shift
    if code_slots != (code_limit + page - 1) // page:
        return f"{code_slots} hashes for {code_limit} bytes in pages of {page}"
    for i in range(code_slots):
        want = cd[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size]
        got = hashlib.sha256(data[i * page:min((i + 1) * page, code_limit)]).digest()
        if got != want:
            return f"page {i} (at {i * page}) does not match its hash"
    return None


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        problem = check(f.read())
    if problem:
        print(f"{sys.argv[1]}: {problem}", file=sys.stderr)
        sys.exit(1)
