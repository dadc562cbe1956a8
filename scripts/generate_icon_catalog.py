#!/usr/bin/env python3
"""Generates the embedded icon catalog and the symbol name tables from Lucide 0.562.0.

Run by hand; the outputs are committed:

    mkdir -p /tmp/lucide && (cd /tmp/lucide && npm pack lucide-static@0.562.0)
    python3 scripts/generate_icon_catalog.py \
        --npm-archive /tmp/lucide/lucide-static-0.562.0.tgz \
        --metadata /work/shared/data/lucide-0.562.0-icon-metadata.json

Keep the archive outside the repository. The script reads it without
unpacking and writes, under graph-core/src/graph/model/icon_catalog/:

- catalog.json: the catalog document, two-space indented UTF-8;
- symbol_tables.cpp: the symbol name table and the alias table in catalog
  order, plus the directive that embeds catalog.json in the library;
- lucide-LICENSE: the upstream licence, as the archive ships it.

Drawings. Each record's "svg" is the drawing alone: the shipped files'
licence comment and their class="lucide lucide-<name>" attribute are
packaging for a web page and are left out (the licence lives beside the
catalog instead).

Names. An upstream icon goes by its own name and by the kebab-case forms of
the names the package exports it under (ArrowDown01 gives arrow-down01,
ActivitySquare gives activity-square); every such name is an entry of its
own. The legacy names come first in their fixed order, each a copy of the
icon that bears it (when it is not an icon name itself, the icon whose
metadata lists it as an alias); all other names follow in ascending byte
order.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import sys
import tarfile
from pathlib import Path

PACKAGE = "lucide"
VERSION = "0.562.0"

LEGACY_NAMES = """
alert-circle alert-triangle archive arrow-right-circle arrow-right-left bar-chart-3 bell
book-open book-open-text boxes brain blocks bolt bot box braces check-circle
clipboard-check clipboard cloud code cog columns-3 component compass copy credit-card
cpu database-backup database file file-code-2 file-code file-edit file-output
file-search file-text folder-git-2 folder-tree folder folders frame function-square
git-branch git-branch-plus git-commit git-compare git-graph git-merge git-pull-request
globe grid-3x3 hard-drive heart help-circle info key layers library layout
layout-panel-left layout-template layout-grid link-2 link list-checks list-tree list
list-ordered loader lock mail message-circle-question messages-square menu mic monitor
network package palette panels-top-left pencil-line pie-chart play-circle plug puzzle
radio rotate-ccw route rss satellite scroll-text search send server server-cog
settings share-2 shield-alert shield-check shield smartphone sprout
square-dashed-kanban square star table terminal upload user users webhook wifi
workflow wrench zap wallet calendar clock plane train-front car map-pin landmark
bed-double utensils coffee shopping-cart
""".split()

# Normalised name -> legacy name, in this order.
ALIASES = [
    ("circle-alert", "alert-circle"),
    ("circle-help", "help-circle"),
    ("file-pen", "file-edit"),
    ("messagecirclequestion", "message-circle-question"),
    ("messagessquare", "messages-square"),
]

NAME_PATTERN = re.compile(r"[a-z0-9]+(?:-[a-z0-9]+)*")
EXPORT_LINE = re.compile(r"export \{ ([^}]*) \} from '\./icons/([a-z0-9-]+)\.js';")
EXPORT_NAME = re.compile(r"default as (\w+)")
COMMENT = re.compile(r"<!--.*?-->\n?", re.S)
CLASS_ATTRIBUTE = re.compile(r'\s+class="[^"]*"')
SVG_ATTRIBUTES = [
    'xmlns="http://www.w3.org/2000/svg"',
    'width="24"',
    'height="24"',
    'viewBox="0 0 24 24"',
    'fill="none"',
    'stroke="currentColor"',
    'stroke-width="2"',
    'stroke-linecap="round"',
    'stroke-linejoin="round"',
]

REPO = Path(__file__).resolve().parent.parent
OUT_DIR = REPO / "graph-core/src/graph/model/icon_catalog"


def fail(message: str) -> None:
    sys.exit(f"generate_icon_catalog: {message}")


def kebab(export_name: str) -> str:
    """PascalCase to kebab-case, splitting acronyms before their last capital."""
    text = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1-\2", export_name)
    text = re.sub(r"([a-z0-9])([A-Z])", r"\1-\2", text)
    return text.lower()


def pascal(name: str) -> str:
    return "".join(word[:1].upper() + word[1:] for word in name.split("-"))


def describe(name: str) -> str:
    words = " ".join(name.split("-"))
    return words[:1].upper() + words[1:] + " symbol."


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def read_archive(path: Path) -> tuple[dict[str, str], str, bytes]:
    """The shipped SVG files by icon name, the text of the ESM index and the licence."""
    svgs: dict[str, str] = {}
    index = None
    licence = None
    with tarfile.open(path, "r:gz") as archive:
        for member in archive.getmembers():
            if not member.isfile():
                continue
            match = re.fullmatch(r"package/icons/([a-z0-9-]+)\.svg", member.name)
            if match:
                svgs[match.group(1)] = archive.extractfile(member).read().decode("utf-8")
            elif member.name == "package/dist/esm/lucide-static.js":
                index = archive.extractfile(member).read().decode("utf-8")
            elif member.name == "package/LICENSE":
                licence = archive.extractfile(member).read()
            elif member.name == "package/package.json":
                package = json.loads(archive.extractfile(member).read())
                if package.get("version") != VERSION:
                    fail(f"archive is version {package.get('version')}, expected {VERSION}")
    if index is None:
        fail("archive has no dist/esm/lucide-static.js")
    if licence is None:
        fail("archive has no LICENSE")
    return svgs, index, licence


def drawing(name: str, svg: str) -> str:
    """The shipped file less its comments and its class attribute."""
    text = CLASS_ATTRIBUTE.sub("", COMMENT.sub("", svg), count=1)
    if "<!--" in text or re.search(r"\sclass=", text):
        fail(f"{name}.svg keeps a comment or a class attribute")
    return text


def check_svg(name: str, svg: str) -> None:
    start = re.search(r"<svg\b[^>]*>", svg)
    if not start or not svg.rstrip().endswith("</svg>"):
        fail(f"{name}.svg is not one svg element")
    attributes = re.findall(r'[\w:-]+="[^"]*"', start.group(0))
    for wanted in SVG_ATTRIBUTES:
        if wanted not in attributes:
            fail(f"{name}.svg lacks {wanted}")


def build(svgs: dict[str, str], index: str, metadata: dict) -> tuple[list[dict], list[str]]:
    icons: dict[str, dict] = metadata["icons"]

    # Every name of each upstream icon: its own and its export names in kebab case.
    names_of: dict[str, list[str]] = {name: [name] for name in icons}
    exports_of: dict[str, set[str]] = {name: set() for name in icons}
    for match in EXPORT_LINE.finditer(index):
        icon = match.group(2)
        if icon not in icons:
            fail(f"export of unknown icon {icon}")
        for export_name in EXPORT_NAME.findall(match.group(1)):
            exports_of[icon].add(export_name)
            name = kebab(export_name)
            if name not in names_of[icon]:
                names_of[icon].append(name)
    icon_of: dict[str, str] = {}
    for icon, names in names_of.items():
        for name in names:
            if name in icon_of:
                fail(f"name {name} belongs to both {icon_of[name]} and {icon}")
            icon_of[name] = icon
    # Metadata aliases find the icon of a legacy name that no export carries.
    alias_icon = {alias["name"]: icon for icon, record in icons.items() for alias in record.get("aliases", [])}

    for icon in icons:
        if icon not in svgs:
            fail(f"no SVG for {icon}")
        svgs[icon] = drawing(icon, svgs[icon])
        check_svg(icon, svgs[icon])
        if pascal(icon) not in exports_of[icon]:
            fail(f"{icon} is not exported as {pascal(icon)}")

    def record(name: str, icon: str) -> dict:
        meta = icons[icon]
        tags = meta["tags"]
        categories = meta["categories"]
        if not 1 <= len(tags) <= 64 or not 1 <= len(categories) <= 7:
            fail(f"{icon} has {len(tags)} tags and {len(categories)} categories")
        others = sorted(n for n in names_of[icon] if n not in (name, icon))
        aliases = others if name == icon else [icon] + others
        return {
            "name": name,
            "exportName": pascal(name),
            "svg": svgs[icon],
            "description": describe(name),
            "aliases": aliases,
            "categories": categories,
            "tags": tags,
            "useCases": ["Represent " + ", ".join(tags[:8]) + "."],
        }

    records = []
    legacy_aliases = []
    for name in LEGACY_NAMES:
        icon = icon_of.get(name) or alias_icon.get(name)
        if icon is None:
            fail(f"legacy name {name} is not an upstream name")
        if name not in icons:
            legacy_aliases.append(f"{name} -> {icon}")
        records.append(record(name, icon))
    legacy = set(LEGACY_NAMES)
    for name in sorted((n for n in icon_of if n not in legacy), key=lambda n: n.encode()):
        records.append(record(name, icon_of[name]))

    seen = set()
    for entry in records:
        name = entry["name"]
        if name in seen or not NAME_PATTERN.fullmatch(name) or not 1 <= len(name) <= 34:
            fail(f"bad or repeated name {name!r}")
        seen.add(name)
    for key, target in ALIASES:
        if target not in legacy:
            fail(f"alias {key} does not lead to a legacy name")
    return records, legacy_aliases


def cpp_string(text: str) -> str:
    if not re.fullmatch(r"[a-z0-9-]*", text):
        fail(f"unexpected character in {text!r}")
    return f'"{text}"'


def write_tables(path: Path, names: list[str], catalog_sha256: str) -> None:
    lines = [
        "// Generated by scripts/generate_icon_catalog.py from Lucide " + VERSION + "; do not edit.",
        '#include "graph/model/icon.h"',
        '#include "graph/model/icon_catalog/catalog.h"',
        "",
        "#include <array>",
        "",
        "// catalog.json is assembled in as it stands: a string literal of this size",
        "// would slow the compiler to a crawl.",
        "#ifndef VOSTREK_ICON_CATALOG_JSON",
        '#error "VOSTREK_ICON_CATALOG_JSON must name catalog.json"',
        "#endif",
        'asm(".pushsection .rodata.vostrek_icon_catalog,\\"a\\",@progbits\\n"',
        '    ".globl vostrek_icon_catalog_begin\\n"',
        '    ".hidden vostrek_icon_catalog_begin\\n"',
        '    "vostrek_icon_catalog_begin:\\n"',
        '    ".incbin \\"" VOSTREK_ICON_CATALOG_JSON "\\"\\n"',
        '    ".globl vostrek_icon_catalog_end\\n"',
        '    ".hidden vostrek_icon_catalog_end\\n"',
        '    "vostrek_icon_catalog_end:\\n"',
        '    ".popsection\\n");',
        "",
        'extern "C" const char vostrek_icon_catalog_begin[];',
        'extern "C" const char vostrek_icon_catalog_end[];',
        "",
        "namespace vostrek::graph {",
        "",
        "namespace {",
        "",
        f"constexpr std::array<std::string_view, {len(names)}> symbol_names{{",
    ]
    lines += [f"    {cpp_string(name)}," for name in names]
    lines += [
        "};",
        "",
        f"constexpr std::array<IconAlias, {len(ALIASES)}> icon_aliases{{{{",
    ]
    lines += [f"    {{{cpp_string(key)}, {cpp_string(target)}}}," for key, target in ALIASES]
    lines += [
        "}};",
        "",
        "}  // namespace",
        "",
        "std::span<const std::string_view> symbol_name_table() noexcept { return symbol_names; }",
        "",
        "std::span<const IconAlias> icon_alias_table() noexcept { return icon_aliases; }",
        "",
        "// Changes with every regeneration, so a compiler cache never serves an object",
        "// that embeds an older catalog.json.",
        f'std::string_view embedded_icon_catalog_sha256() noexcept {{ return "{catalog_sha256}"; }}',
        "",
        "std::string_view embedded_icon_catalog_text() noexcept {",
        "  return {vostrek_icon_catalog_begin,",
        "          static_cast<std::size_t>(vostrek_icon_catalog_end - vostrek_icon_catalog_begin)};",
        "}",
        "",
        "}  // namespace vostrek::graph",
        "",
    ]
    path.write_text("\n".join(lines), encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--npm-archive", type=Path, required=True, help="lucide-static-0.562.0.tgz")
    parser.add_argument("--metadata", type=Path, required=True, help="lucide-0.562.0-icon-metadata.json")
    parser.add_argument("--out", type=Path, default=OUT_DIR)
    args = parser.parse_args()

    archive_bytes = args.npm_archive.read_bytes()
    metadata_bytes = args.metadata.read_bytes()
    metadata = json.loads(metadata_bytes)
    source = metadata.get("source", {})
    if source.get("tag") != VERSION:
        fail(f"metadata is of tag {source.get('tag')}, expected {VERSION}")
    svgs, index, licence = read_archive(args.npm_archive)
    records, legacy_aliases = build(svgs, index, metadata)

    document = {
        "version": 1,
        "upstream": {
            "package": PACKAGE,
            "version": VERSION,
            "metadataSource": f"{source['repository']}@{source['tag']} ({source['commit']}) {source['files']}",
            "npmArchiveSha256": sha256_hex(archive_bytes),
            "metadataArchiveSha256": sha256_hex(metadata_bytes),
        },
        "legacyNames": LEGACY_NAMES,
        "aliases": dict(ALIASES),
        "icons": records,
    }
    text = (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "catalog.json").write_bytes(text)
    write_tables(args.out / "symbol_tables.cpp", [r["name"] for r in records], sha256_hex(text))
    (args.out / "lucide-LICENSE").write_bytes(licence)

    print(f"{len(records)} icons: {len(LEGACY_NAMES)} legacy + {len(records) - len(LEGACY_NAMES)} others")
    print("legacy names that are aliases upstream: " + ", ".join(legacy_aliases))
    print(f"catalog.json: {len(text)} bytes")


if __name__ == "__main__":
    main()
