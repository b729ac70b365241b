#!/usr/bin/env python3
"""Installs the build into a staging folder (DESTDIR) and checks it the way a
desktop, a packager and a newcomer would: the validators of the desktop entry
and the AppStream metadata, the manual pages through man, the installed
converter on the examples, the shell completion, and the media types of the
desktop entry against the shared MIME database and the program's own list of
readable formats."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MIME_DB = "/usr/share/mime/packages/freedesktop.org.xml"
MIME_NS = "{http://www.freedesktop.org/standards/shared-mime-info}"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def run(args, env=None, cwd=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(args, env=full_env, cwd=cwd, capture_output=True, text=True, timeout=300)


def install(build, stage):
    shutil.rmtree(stage, ignore_errors=True)
    r = run(["cmake", "--install", build, "--prefix", "/usr"], env={"DESTDIR": stage})
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        sys.exit("cmake --install failed")
    return os.path.join(stage, "usr")


def check_layout(prefix, gui):
    expected = [
        "bin/velmora-cli",
        "share/bash-completion/completions/velmora-cli",
        "share/doc/velmora/README.md",
        "share/doc/velmora/docs/window-en.png",
    ]
    if gui:
        expected += [
            "bin/velmora",
            "share/velmora/Languages/Lug.idx",
            "share/velmora/Languages/English.isl",
            "share/velmora/help/English.html",
            "share/applications/velmora.desktop",
            "share/icons/hicolor/scalable/apps/velmora.svg",
        ]
        expected += ["share/icons/hicolor/%dx%d/apps/velmora.png" % (n, n)
                     for n in (16, 24, 32, 48, 64, 128, 256)]
    for rel in expected:
        check(os.path.isfile(os.path.join(prefix, rel)), "not installed: " + rel)
    for program in ("bin/velmora-cli",) + (("bin/velmora",) if gui else ()):
        check(os.access(os.path.join(prefix, program), os.X_OK), program + " is not executable")
    zsh = [f for f in ("share/zsh/site-functions/_velmora-cli", "share/zsh/vendor-completions/_velmora-cli")
           if os.path.isfile(os.path.join(prefix, f))]
    check(len(zsh) == 1, "the zsh completion is not installed once")
    zsh_file = os.path.join(prefix, zsh[0]) if zsh else None
    if not gui:
        check(not os.path.exists(os.path.join(prefix, "share/applications")), "a menu entry without the window")
        return None, zsh_file
    folder = os.path.join(prefix, "share/metainfo")
    metainfo = [f for f in os.listdir(folder) if f.endswith(".metainfo.xml")] if os.path.isdir(folder) else []
    check(len(metainfo) == 1, "one AppStream file expected, found %s" % metainfo)
    return (os.path.join(folder, metainfo[0]) if metainfo else None), zsh_file


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                entry[key] = value
    return entry


def check_desktop_entry(path, prefix):
    r = run(["desktop-file-validate", path])
    # Hints pass: the entry belongs in both the Graphics and the Office menu,
    # which the validator mentions as a hint.
    problems = [l for l in r.stdout.splitlines() if ": error:" in l or ": warning:" in l]
    check(r.returncode == 0 and not problems, "desktop-file-validate: " + r.stdout + r.stderr)
    entry = desktop_entry(path)
    check(entry.get("Exec") == "velmora %F", "Exec is " + repr(entry.get("Exec")))
    categories = entry.get("Categories", "").split(";")
    check("Graphics" in categories and "Office" in categories, "Categories lack Graphics or Office")
    check(entry.get("Icon") == "velmora", "Icon is not velmora")
    return entry


def check_metainfo(path, prefix):
    r = run(["appstreamcli", "validate", "--no-net", "--explain", path])
    check(r.returncode == 0, "appstreamcli validate: " + r.stdout + r.stderr)
    root = ET.parse(path).getroot()
    check(root.findtext("launchable") == "velmora.desktop", "the metadata does not launch velmora.desktop")
    for binary in root.iter("binary"):
        check(os.path.isfile(os.path.join(prefix, "bin", binary.text)), "provided binary missing: " + binary.text)
    check(root.find("screenshots/screenshot/image") is not None, "no screenshot")
    check(root.find("content_rating") is not None, "no content rating")
    check(root.find("releases/release") is not None, "no release")
    return [m.text for m in root.iter("mediatype")]


def check_man_pages(prefix, gui):
    pages = {"velmora-cli": ["--compression", "--paper", "--info", "Exit status"]}
    if gui:
        pages["velmora"] = ["--version", "FILE"]
    for name, words in pages.items():
        page = os.path.join(prefix, "share/man/man1", name + ".1")
        if not os.path.isfile(page):
            page += ".gz"
        if not check(os.path.isfile(page), "no manual page " + name + ".1"):
            continue
        r = run(["man", "--warnings", "-l", page], env={"MANPAGER": "cat", "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        check(r.returncode == 0, "man -l %s failed: %s" % (name, r.stderr))
        check(not r.stderr.strip(), "man -l %s warns: %s" % (name, r.stderr))
        text = r.stdout
        check(re.search(r"NAME\s+%s - " % re.escape(name), text) is not None, name + ".1 has no NAME line")
        for word in words:
            check(word in text, "%s.1 does not mention %s" % (name, word))


def check_programs(prefix, source, gui):
    cli = os.path.join(prefix, "bin/velmora-cli")
    examples = os.path.join(source, "examples")
    no_display = {"DISPLAY": "", "WAYLAND_DISPLAY": "", "QT_QPA_PLATFORM": ""}
    with tempfile.TemporaryDirectory() as tmp:
        def convert(name, *args):
            out = os.path.join(tmp, name)
            r = run([cli, *args, "-o", out])
            check(r.returncode == 0 and os.path.isfile(out), "velmora-cli %s: %s" % (" ".join(args), r.stderr))
            if os.path.isfile(out):
                q = run(["qpdf", "--check", out])
                check(q.returncode == 0, "qpdf --check %s: %s" % (name, q.stdout))
            return out

        def pdfinfo(path):
            r = run(["pdfinfo", path])
            return dict(line.split(":", 1) for line in r.stdout.splitlines() if ":" in line)

        photos = convert("photos.pdf", "--paper", "A4", examples)
        info = pdfinfo(photos)
        check(info.get("Pages", "").strip() == "4", "examples on A4 did not give 4 pages")
        check(info.get("Page size", "").strip().startswith("595 x 842"), "examples on A4: " + info.get("Page size", ""))

        scan = convert("scan.pdf", "--compression", "g4", os.path.join(examples, "scan.bmp"))
        r = run(["pdfimages", "-list", scan])
        check("ccitt" in r.stdout, "the scan is not CCITT-compressed: " + r.stdout)

        first = convert("first.pdf", "--paper", "first", os.path.join(examples, "harbour.jpg"),
                        os.path.join(examples, "tiles.bmp"))
        check(pdfinfo(first).get("Page size", "").strip().startswith("480 x 320"), "--paper first: wrong size")

        titled = convert("titled.pdf", "--title", "Harbour", "--author", "A. Walker",
                         os.path.join(examples, "harbour.jpg"))
        info = pdfinfo(titled)
        check(info.get("Title", "").strip() == "Harbour" and info.get("Author", "").strip() == "A. Walker",
              "title and author did not reach the document")

        r = run([cli, "--info", os.path.join(examples, "portrait.jpg")])
        check(r.returncode == 0 and "portrait.jpg" in r.stdout, "--info: " + r.stdout + r.stderr)

    r = run([cli, "--version"], env=no_display)
    check(r.returncode == 0 and r.stdout.startswith("velmora-cli "), "velmora-cli --version: " + r.stdout)
    if gui:
        gui_program = os.path.join(prefix, "bin/velmora")
        for option, start in (("--version", "velmora "), ("--help", "Usage: velmora")):
            r = run([gui_program, option], env=no_display)
            check(r.returncode == 0 and r.stdout.startswith(start), "velmora %s without a display: %s%s"
                  % (option, r.stdout, r.stderr))
        # The installed window finds its language files in share/velmora (no
        # Languages folder lies beside it): drawn in English and in Chinese
        # it looks different, drawn with its built-in texts alone it would not.
        with tempfile.TemporaryDirectory() as tmp:
            shots = {}
            for language in ("English", "Chinese"):
                shot = os.path.join(tmp, language + ".png")
                r = run([gui_program, os.path.join(examples, "harbour.jpg")],
                        env={"QT_QPA_PLATFORM": "offscreen", "VELMORA_SCREENSHOT": shot,
                             "VELMORA_SCREENSHOT_LANGUAGE": language, "XDG_CONFIG_HOME": tmp})
                if check(r.returncode == 0 and os.path.isfile(shot), "the installed window did not draw: "
                         + r.stderr):
                    with open(shot, "rb") as f:
                        shots[language] = f.read()
            check(len(shots) == 2 and shots["English"] != shots["Chinese"],
                  "the installed window does not find its language files")


def check_completion(prefix, zsh_file):
    bash_file = os.path.join(prefix, "share/bash-completion/completions/velmora-cli")
    helpers = "/usr/share/bash-completion/bash_completion"
    cases = [
        (["--compression", "j"], ["jpeg"]),
        (["--paper", "us-l"], ["us-letter", "us-legal", "us-ledger"]),
        (["--keep"], ["--keep-jpeg"]),
        (["--position", "bottom-r"], ["bottom-right"]),
        (["--ocr", "chi_s"], ["chi_sim"]),
        (["--ocr", "chi_sim+en"], ["chi_sim+eng"]),
    ]
    if check(os.path.isfile(helpers), "bash-completion is not installed"):
        for words, expected in cases:
            line = " ".join(["velmora-cli"] + words)
            script = ('source %s; source %s; COMP_WORDS=(velmora-cli %s); COMP_CWORD=%d; COMP_LINE=%s; '
                      'COMP_POINT=${#COMP_LINE}; _velmora_cli; printf "%%s\\n" "${COMPREPLY[@]}"'
                      % (helpers, bash_file, " ".join(words), len(words), "'" + line + "'"))
            r = run(["bash", "-c", script])
            got = sorted(w for w in r.stdout.split("\n") if w)
            check(got == sorted(expected), "bash completion of '%s': %s %s" % (line, got, r.stderr))
    if zsh_file and shutil.which("zsh"):
        r = run(["zsh", "-n", zsh_file])
        check(r.returncode == 0, "zsh completion: " + r.stderr)


def mime_database():
    """Globs of each canonical type, aliases, and the types of each glob extension."""
    globs, aliases, by_ext = {}, {}, {}
    for t in ET.parse(MIME_DB).getroot().findall(MIME_NS + "mime-type"):
        name = t.get("type")
        exts = [g.get("pattern")[2:].lower() for g in t.findall(MIME_NS + "glob")
                if re.fullmatch(r"\*\.[A-Za-z0-9]+", g.get("pattern"))]
        globs[name] = exts
        for e in exts:
            by_ext.setdefault(e, set()).add(name)
        for a in t.findall(MIME_NS + "alias"):
            aliases[a.get("type")] = name
    return globs, aliases, by_ext


def readable_extensions(prefix):
    r = run([os.path.join(prefix, "bin/velmora-cli"), "--list-formats"])
    readable, unreadable = set(), set()
    for line in r.stdout.splitlines():
        description, _, rest = line.rpartition(": ")
        (unreadable if rest.endswith("(not readable)") else readable).update(
            rest.replace("(not readable)", "").split())
    check(readable, "velmora-cli --list-formats gave no formats")
    return readable, unreadable


def check_media_types(entry, metainfo_types, prefix):
    mime = entry.get("MimeType", "")
    check(mime.endswith(";"), "MimeType does not end with ';'")
    listed = [t for t in mime.split(";") if t]
    check(len(listed) == len(set(listed)), "MimeType lists a type twice")
    check(sorted(listed) == sorted(metainfo_types), "the AppStream media types differ from the desktop entry")
    readable, unreadable = readable_extensions(prefix)
    globs, aliases, by_ext = mime_database()

    for t in ("image/jpeg", "image/png", "image/tiff"):
        check(t in listed, t + " is not listed")
    # Formats whose readers are still to come are asserted once they read.
    if "heic" in readable:
        check("image/heic" in listed and "image/heif" in listed, "HEIF is readable but not listed")
    if "webp" in readable:
        check("image/webp" in listed, "WebP is readable but not listed")
    # Nothing unreadable: every type is one the database knows, and files
    # of that type are ones the program reads.
    for t in listed:
        canonical = aliases.get(t, t)
        if not check(canonical in globs, "%s is not a type of the shared MIME database" % t):
            continue
        check(any(e in readable for e in globs[canonical]),
              "%s is listed, but none of its extensions %s is readable" % (t, globs[canonical]))
        check(not any(e in unreadable for e in globs[canonical]),
              "%s is listed, but the program does not read %s" % (t, globs[canonical]))
    # Every readable type: each readable extension the database names is
    # offered under one of its names. A ".rle" there is the Utah format, not
    # the RLE-compressed Windows bitmap the program reads under that name.
    check("image/rle" not in listed, "image/rle (the Utah format) is listed")
    listed_canonical = {aliases.get(t, t) for t in listed}
    for ext in sorted(readable - {"rle"}):
        types = by_ext.get(ext, set())
        if types:
            check(types & listed_canonical, ".%s is readable but none of %s is listed" % (ext, sorted(types)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--gui", choices=("yes", "no"), default="yes")
    args = parser.parse_args()
    gui = args.gui == "yes"

    prefix = install(args.build, args.stage)
    metainfo, zsh_file = check_layout(prefix, gui)
    check_man_pages(prefix, gui)
    check_programs(prefix, args.source, gui)
    check_completion(prefix, zsh_file)
    if gui and metainfo:
        entry = check_desktop_entry(os.path.join(prefix, "share/applications/velmora.desktop"), prefix)
        check_media_types(entry, check_metainfo(metainfo, prefix), prefix)

    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    shutil.rmtree(args.stage, ignore_errors=True)
    print("staged installation checked")


if __name__ == "__main__":
    main()
