#!/usr/bin/env python3
"""Writes the seed corpora of the targets that take structured input.

The targets read their options with FuzzedDataProvider, which takes numbers
and flags from the end of the input (one byte for a flag or a small range)
and text from the front; each seed here is the payload followed by its option
bytes, the first option last. Run from the repository root with the built
catalog package folder (build/fuzz/catalog-package) present.
"""
import base64, io, os, struct, sys, zipfile

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
package = sys.argv[1] if len(sys.argv) > 1 else "build/fuzz/catalog-package"

def write(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

def options(*consumed):
    """Bytes to append so that the given one-byte options are consumed in order."""
    return bytes(reversed(consumed))

# base64: texts of each padding, with blanks, and broken ones.
for name, text in {"three_groups": "AQIDBAUGBwgJ", "one_pad": "QUJDRA==\n", "two_pads": "QUI=",
                   "blanks": " QU\tJD\r\nRA = = ", "no_error": "AQ==", "bad_pad": "Q===",
                   "record": base64.b64encode(b"\x01\x00\x00\x00" + b"\x00" * 12).decode()}.items():
    write("base64", name, text)

# iso8601: text, then part, zone style, zone, 8 bytes of seconds, 4 of
# nanoseconds, the milliseconds flag.
tail = lambda part, style, zone: options(part, style, zone, *([0x5A] * 8), 1, 2, 3, 4, 1)
for name, text, part in [("extended_offset", "2024-03-05T14:07:09.123+01:00", 2), ("utc", "2024-02-29T10:00:00Z", 2),
                         ("basic", "20240305T140709Z", 2), ("space", "2024-03-05 14:07:09+01:00xyz", 2),
                         ("date_only", "2024-03-05", 0), ("short_date", "261223", 0),
                         ("time_only", "23:59:59.5-14:59", 1), ("earliest", "1601-01-01T00:30:00Z", 2)]:
    zone = len(text) % 3
    write("iso8601", name, text.encode() + tail(part, zone & 1, zone))

# guid: the forms the syntax test knows.
for name, text in {"dashed": "03020100-0504-0706-0809-0A0B0C0D0E0F", "lower": "a1b2c3d4-e5f6-4789-8abc-def012345678",
                   "braced": "{03020100-0504-0706-0809-0A0B0C0D0E0F}", "blanks": "03020100 0504 0706 0809 0A0B0C0D0E0F",
                   "signed": "+3020100-0504-0706-0809-0A0B0C0D0E0F"}.items():
    write("guid", name, text)

# utf: well-formed text in every length, repairs, surrogates, placeholders.
write("utf", "mixed", "Aé€😀 {0} and {1}".encode() + b"\x00\x02")
write("utf", "repairs", b"\xc0\x80\xe2\x82A\xf4\x90\x80\x80\xf0\x80\x80\x80\xff")
write("utf", "surrogates", b"\xed\xa0\x80\xed\xb0\x80" + "\ud83d\ude00".encode("utf-16-le", "surrogatepass"))
write("utf", "placeholders", b"{1} {0} {4294967296} {12 {x} {}\\A\\B")

# url_pattern: the boundary cases of the unit tests.
for name, url in {"full": b"https://user@example.com:443/a/b?q=1#f", "host": b"example.com:8080",
                  "at_then_slash": b"/@/x", "line_break_host": b"http://a\nb/c", "line_break_other": b"ftp://a\nb",
                  "high_bytes": b"\x00\x80\xff", "user_info": b":user@host"}.items():
    write("url_pattern", name, url)

# stored_columns: header texts and status lists.
for name, text in {"two_headers": '{"Content-Type":"text/plain","X-Id":"7"}\n', "null": "null\n",
                   "typed_members": '{"a":1,"b":true,"c":null,"d":[1,{"e":2}]}', "cut": '{"a":"1","b":',
                   "escapes": '{"\\u00e9\\ud83d\\ude00":"\\u0000x"}', "statuses": "200,201,204",
                   "lenient_statuses": " +12abc,-2147483648,\t7", "bad_statuses": "200,,204"}.items():
    write("stored_columns", name, text)

# catalog: language files of the package, and the smallest valid file.
for tag in ["de", "ja", "pt_BR"]:
    path = os.path.join(package, tag, "pendra.msg")
    if os.path.exists(path):
        write("catalog", tag, open(path, "rb").read())
entries = 185
header = 4 * (entries + 2)
smallest = struct.pack("<II", header + 2, entries + 2) + b"".join(
    struct.pack("<I", header - (8 + 4 * i)) for i in range(entries)) + b"\0\0"
write("catalog", "smallest", smallest)

# catalog_package: a zip of stored files (wrapped in ELF by the target), then
# raw, locale, name pick.
def zipped(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in files.items():
            z.writestr(zipfile.ZipInfo(name), data)
    return out.getvalue()
german = open(os.path.join(package, "de", "pendra.msg"), "rb").read() if os.path.exists(
    os.path.join(package, "de", "pendra.msg")) else smallest
write("catalog_package", "de_and_root", zipped({"locales": b"en,de,pt_BR", "pendra.msg": b"",
                                                "de/pendra.msg": german}) + options(0, 1, 0))
write("catalog_package", "pt_br", zipped({"locales": b"pt,pt_BR", "pt_BR/pendra.msg": smallest,
                                          "pt/pendra.msg": b"pt"}) + options(0, 2, 1))
write("catalog_package", "comment", zipped({"locales": b"de"}) + b"trailing comment" + options(0, 1, 2))
write("catalog_package", "not_elf", b"\x7fELF\x01\x01" + b"\0" * 58 + options(1, 0, 0))
