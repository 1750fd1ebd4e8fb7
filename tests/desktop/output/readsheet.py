"""Reads a workbook back for the export tests and prints what they check as JSON: every stored
cell of the first sheet with its type, value, alignment and number format, the column widths, the
row heights, and every picture with its anchor, size and a digest of its bytes."""

import hashlib
import json
import posixpath
import sys
import xml.etree.ElementTree as ET
import zipfile

import openpyxl
from openpyxl.utils import get_column_letter

XDR = "{http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
R = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
PR = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def pictures(path):
    out = []
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        for drawing in sorted(n for n in names if n.startswith("xl/drawings/drawing")):
            rels_name = "xl/drawings/_rels/" + posixpath.basename(drawing) + ".rels"
            targets = {}
            if rels_name in names:
                for rel in ET.fromstring(z.read(rels_name)).iter(PR + "Relationship"):
                    targets[rel.get("Id")] = posixpath.normpath(posixpath.join("xl/drawings", rel.get("Target")))
            for anchor in ET.fromstring(z.read(drawing)):
                frm = anchor.find(XDR + "from")
                ext = anchor.find(".//" + A + "ext")
                blip = anchor.find(".//" + A + "blip")
                media = targets.get(blip.get(R + "embed")) if blip is not None else None
                data = z.read(media) if media in names else b""
                out.append({
                    "kind": anchor.tag.replace(XDR, ""),
                    "col": int(frm.find(XDR + "col").text), "colOff": int(frm.find(XDR + "colOff").text),
                    "row": int(frm.find(XDR + "row").text), "rowOff": int(frm.find(XDR + "rowOff").text),
                    "cx": int(ext.get("cx")), "cy": int(ext.get("cy")),
                    "media": media or "", "png": data[:8] == b"\x89PNG\r\n\x1a\n",
                    "digest": hashlib.sha1(data).hexdigest(), "linked": blip is not None and blip.get(R + "link") is not None,
                })
    return out


def main():
    path = sys.argv[1]
    book = openpyxl.load_workbook(path)
    sheet = book.worksheets[0]
    cells = {}
    for (row, col), cell in sorted(sheet._cells.items()):
        cells[cell.coordinate] = {
            "type": cell.data_type, "value": cell.value,
            "h": cell.alignment.horizontal, "v": cell.alignment.vertical, "fmt": cell.number_format,
        }
    widths = {k: d.width for k, d in sheet.column_dimensions.items() if d.customWidth}
    heights = {str(k): d.height for k, d in sheet.row_dimensions.items() if d.height is not None}
    json.dump({"sheets": len(book.worksheets), "cells": cells, "widths": widths, "heights": heights,
               "pictures": pictures(path)}, sys.stdout, ensure_ascii=False)


main()
