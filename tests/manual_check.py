#!/usr/bin/env python3
"""Checks the embedded user manuals and the version history page.

The seven manuals must share one structure: the same anchors in the same
order, the same sequence of headings, a table of contents that reaches every
section, and well-formed markup (a translation that drops a closing tag or a
subsection fails here, not in front of a user). Every manual must document
every OSC address and Control API path listed in manual_remote_paths.txt,
each as its own <code> element. The framed pages must define the colour
properties that the player overrides with its theme.

Usage: manual_check.py PUBLIC_DIR PATH_LIST
"""

import html
import re
import sys
from html.parser import HTMLParser
from pathlib import Path

LANGUAGES = ["en", "de", "es", "fr", "it", "nl", "pt"]

# Section anchors in order; "artwork" is the one subsection with an anchor.
SECTIONS = ["window", "open", "playback", "seek", "video", "meters", "recent",
            "playlists", "streams", "config", "cli", "remote", "keys",
            "appearance", "update", "about", "storage", "trouble"]
ANCHORS = SECTIONS[:5] + ["artwork"] + SECTIONS[5:]

MANUAL_COLOURS = ["--accent", "--accent2", "--bg", "--bg-card", "--fg",
                  "--fg-muted", "--border"]
HISTORY_COLOURS = ["--accent", "--bg", "--fg", "--fg-muted", "--border"]

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
        "meta", "source", "track", "wbr"}


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids = []
        self.links = []          # internal targets, in document order
        self.toc = []            # targets of the links inside <nav>
        self.headings = []       # h2/h3/h4 tag names in order
        self.codes = []          # text of every <code> element
        self.lang = None
        self.style = ""
        self.problems = []
        self._stack = []
        self._code = None
        self._in_style = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "html":
            self.lang = a.get("lang")
        if "id" in a:
            self.ids.append(a["id"])
        href = a.get("href") or ""
        if tag == "a" and href.startswith("#"):
            self.links.append(href[1:])
            if "nav" in self._stack:
                self.toc.append(href[1:])
        if tag in ("h2", "h3", "h4"):
            self.headings.append(tag)
        if tag == "code":
            self._code = []
        if tag == "style":
            self._in_style = True
        if tag not in VOID:
            self._stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self._stack.pop()

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self._stack or self._stack[-1] != tag:
            where = "line %d" % self.getpos()[0]
            self.problems.append("</%s> at %s does not close <%s>"
                                 % (tag, where, self._stack[-1] if self._stack else "nothing"))
            if tag in self._stack:
                while self._stack and self._stack.pop() != tag:
                    pass
            return
        self._stack.pop()
        if tag == "code" and self._code is not None:
            self.codes.append("".join(self._code).strip())
            self._code = None
        if tag == "style":
            self._in_style = False

    def handle_data(self, data):
        if self._code is not None:
            self._code.append(data)
        if self._in_style:
            self.style += data

    def finish(self):
        self.close()
        if self._stack:
            self.problems.append("unclosed elements at the end: " + ", ".join(self._stack))


def parse(path):
    page = Page()
    page.feed(path.read_text(encoding="utf-8"))
    page.finish()
    return page


def root_properties(style):
    """Custom properties defined in the style sheet's :root rules."""
    found = set()
    for block in re.findall(r":root\s*\{([^}]*)\}", style):
        found.update(re.findall(r"(--[\w-]+)\s*:", block))
    return found


def read_paths(path):
    entries = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        kind, _, value = line.partition(" ")
        if kind not in ("osc", "api") or not value.startswith("/"):
            raise SystemExit("malformed line in %s: %r" % (path, raw))
        entries.append((kind, value.strip()))
    return entries


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1])
        return 2
    public = Path(argv[1])
    paths = read_paths(Path(argv[2]))
    failures = []

    def fail(where, message):
        failures.append("%s: %s" % (where, message))

    pages = {}
    for lang in LANGUAGES:
        file = public / "manual" / ("user_manual_%s.html" % lang)
        if not file.is_file():
            fail(file.name, "missing")
            continue
        pages[lang] = page = parse(file)
        for problem in page.problems:
            fail(file.name, problem)
        if page.lang != lang:
            fail(file.name, "lang attribute is %r, expected %r" % (page.lang, lang))
        if page.ids != ANCHORS:
            fail(file.name, "anchors %s, expected %s" % (page.ids, ANCHORS))
        if page.toc != SECTIONS:
            fail(file.name, "table of contents links %s, expected %s" % (page.toc, SECTIONS))
        for target in page.links:
            if target not in page.ids:
                fail(file.name, "link to #%s, which does not exist" % target)
        missing = [p for p in MANUAL_COLOURS if p not in root_properties(page.style)]
        if missing:
            fail(file.name, "theme colours not defined on :root: " + ", ".join(missing))
        codes = set(html.unescape(c) for c in page.codes)
        for kind, value in paths:
            if value not in codes:
                label = "OSC address" if kind == "osc" else "Control API path"
                fail(file.name, "%s %s is not documented" % (label, value))

    if "en" in pages:
        reference = pages["en"].headings
        for lang, page in pages.items():
            if page.headings != reference:
                fail("user_manual_%s.html" % lang,
                     "heading sequence differs from English (%d headings, English %d)"
                     % (len(page.headings), len(reference)))

    history = public / "history.html"
    if not history.is_file():
        fail(history.name, "missing")
    else:
        page = parse(history)
        for problem in page.problems:
            fail(history.name, problem)
        missing = [p for p in HISTORY_COLOURS if p not in root_properties(page.style)]
        if missing:
            fail(history.name, "theme colours not defined on :root: " + ", ".join(missing))

    for line in failures:
        print("FAIL " + line)
    if failures:
        print("%d problem(s) found" % len(failures))
        return 1
    print("manuals: %d languages, %d anchors, %d remote paths documented"
          % (len(pages), len(ANCHORS), len(paths)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
