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

# c_interface: the target reads everything through FuzzedDataProvider, so a
# seed is built call by call: texts and raw bytes from the front, numbers
# and flags from the back (a number's most significant byte last).
class Provided:
    def __init__(self):
        self.front, self.back = bytearray(), bytearray()
    def small(self, value):  # a flag or a number of a range below 256
        self.back.append(value)
        return self
    def number(self, value, bits, signed=True):
        offset = value + (1 << (bits - 1)) if signed else value
        self.back.extend(offset.to_bytes(bits // 8, "big"))
        return self
    def text(self, value, longest):
        raw = value.encode() if isinstance(value, str) else value
        self.front += raw.replace(b"\\", b"\\\\")
        if len(raw) < longest:
            self.front += b"\\ "  # ends the text
        return self
    def raw(self, value):
        self.front += value
        return self
    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))

def queue_name(p, pick, name=""):  # 0 "a", 1 "b", 2 "queue", 3 "", 4 any
    p.small(pick)
    if pick == 4:
        p.text(name, 16)

def url(p, pick, text=""):  # 0 a local http URL, 1 https with user, 2 a path, 3 "", 4 any
    p.small(pick)
    if pick == 4:
        p.text(text, 32)

def check_arguments(p, no_config=0, no_send=0, no_manager=0, occupied=0, error_alone=0, name="q"):
    for flag in (no_config, no_send, no_manager, occupied, error_alone):
        p.small(flag)
    p.text(name, 8)

def start(p, answers=(), config=(1, 2, 0), with_error=1):
    p.small(len(answers))
    for status in answers:
        p.small(1 if status == 200 else 0)
        if status != 200:
            p.number(status, 32)
    for value in config:
        p.small(value)
    p.small(with_error)
    p.small(1)  # wait for the queues to empty after the calls

def submit(p, queue_pick, url_pick, url_text="", kind=1, headers=(), body=b"", statuses=None):
    queue_name(p, queue_pick)  # the step's queue
    p.small(0)                 # the step: submit
    queue_name(p, queue_pick)
    url(p, url_pick, url_text)
    p.small(kind + 1)
    p.small(len(headers))
    for name, value in headers:
        p.text(name, 12).text(value, 24).small(1)
    p.text(body, 64).small(1)
    p.small(len(statuses or ()))
    for status in statuses or ():
        p.small(1 if status == 200 else 0)
        if status != 200:
            p.number(status, 32)
    p.small(1).small(0 if statuses is not None else 1).small(1 if headers else 0).small(1 if body else 0)

def step(p, kind, queue_pick=0, extra=None):  # 2 size, 3 list, 4 wait, 5 cancel, 6 cleanup
    queue_name(p, queue_pick)
    p.small(kind)
    if extra is not None:
        p.small(extra)

# Submissions over an empty file, then each of the other calls.
p = Provided()
check_arguments(p)
p.small(0).small(0)  # the store's table, no rows
start(p, answers=(503, 200))
p.small(8)
submit(p, 0, 0, headers=[("Content-Type", "text/plain"), ("X-Id", "7")], body=b"hello")
submit(p, 1, 4, "http://example.com/p?q=1", kind=2, statuses=[200, 202])
submit(p, 2, 1, kind=3, headers=[("\xc3\xa9", b"\xff")])
submit(p, 2, 1, kind=-1, headers=[("\xc3\xa9", "\xe2\x82\xac")])
step(p, 2, 0)
step(p, 3)
step(p, 4, 1, 1)
step(p, 5, 1, 1)
step(p, 6, 2)
write("c_interface", "calls", p.bytes())

# Rows of the store's form, in a table of the store's shape or with one
# column more: columns that take other values (type, body, creation time,
# status) get them; then one row whose statuses do not read.
def row(p, number, kinds, texts=()):
    texts = iter(texts)
    for column, kind in enumerate(kinds):
        if column == 0:
            p.raw(bytes(range(number * 16, number * 16 + 16)))
        elif column == 1:
            queue_name(p, number % 3)
        elif column == 3:
            url(p, 0)
        p.small(kind)
        if kind == 1:
            p.number(next(texts), 64)
        elif kind == 2:
            p.text(next(texts), 32)
        elif kind == 3:
            p.text(next(texts), 48)

for name, shape, rows in [("rows", 0, [(7,) * 9, (7, 7, 1, 7, 7, 2, 7, 3, 7), (7, 7, 7, 7, 7, 0, 7, 7, 1)]),
                          ("rows_extra_column", 3, [(7,) * 9 + (3,), (7, 7, 1, 7, 7, 2, 7, 3, 7, 0)]),
                          ("bad_row", 0, [(7,) * 9, (7, 7, 7, 7, 7, 7, 3, 7, 7)])]:
    p = Provided()
    check_arguments(p, occupied=1)
    p.small(shape).small(len(rows))
    texts = {"rows": [-1, b"\x00\xff", "2026-13-45", 1], "rows_extra_column": ["x", -1, b"\x00", "1601"],
             "bad_row": ["200,,x"]}[name]
    for number, kinds in enumerate(rows):
        used = sum(1 for k in kinds if k in (1, 2, 3))
        row(p, number, kinds, texts[:used])
        texts = texts[used:]
    start(p, answers=(200,))
    p.small(2)
    step(p, 3)
    step(p, 2, 1)
    write("c_interface", name, p.bytes())

# A table of another shape: allowedStatus where creationTime was.
p = Provided()
check_arguments(p, no_send=1)
p.small(2).small(1)
for column in range(9):
    if column == 0:
        queue_name(p, 0)
    elif column == 1:
        p.raw(bytes(16))
    elif column == 2:
        url(p, 0)
    p.small(7)
start(p)
write("c_interface", "other_shape", p.bytes())

# A file that only begins like an SQLite database.
p = Provided()
check_arguments(p, error_alone=1)
p.small(5).small(1).text(b"\x10\x00\x01\x01" + bytes(60), 4096)
start(p)
write("c_interface", "damaged_file", p.bytes())
