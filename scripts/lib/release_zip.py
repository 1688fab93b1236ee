"""Writes the release archive with the same bytes on every run: the members in
the order given, each stamped with one fixed time, with fixed attributes and
no extra fields. Text members are made for Notepad: CRLF line ends, and the
Chinese guide with a UTF-8 byte-order mark.

Usage: release_zip.py OUT.zip EPOCH NAME=PATH[:text|:text-bom] ...
EPOCH is SOURCE_DATE_EPOCH, the time of the commit being released."""

import sys
import time
import zipfile


def content(path, kind):
    data = open(path, "rb").read()
    if kind in ("text", "text-bom"):
        data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    if kind == "text-bom" and not data.startswith(b"\xef\xbb\xbf"):
        data = b"\xef\xbb\xbf" + data
    return data


def main():
    out, epoch, members = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    # A zip time is local-time fields with two-second steps from 1980 on; UTC is used.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(out, "w") as archive:
        for member in members:
            name, _, source = member.partition("=")
            path, _, kind = source.partition(":")
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0  # MS-DOS attributes, as Windows' own archives have
            info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            archive.writestr(info, content(path, kind), compresslevel=9)


if __name__ == "__main__":
    main()
