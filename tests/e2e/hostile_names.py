"""About ten thousand file names that break careless path handling.

generate() returns a list of (category, name) with name as bytes, every name
distinct. Categories with a fixed verdict on some route are listed in
REFUSED_BY; the rest must simply be handled without harm.
"""
import random
import unicodedata

NAME_MAX = 255  # bytes per name on the file systems the tests run on

# Categories and the routes that must refuse every name in them.
# form: POST /upload (the last element of the sent name); chunk: /upload/chunk;
# mkdir: POST /mkdir; sync: the sync routes.
REFUSED_BY = {
    "internal": {"form", "chunk", "mkdir", "sync"},
    "nul": {"form", "chunk", "mkdir", "sync"},
    "dots": {"form", "chunk", "mkdir", "sync"},
    "device": {"chunk", "sync"},
    "trailing": {"chunk", "sync"},
    "volume": {"chunk", "mkdir", "sync"},
    "git-exe": {"sync"},
    "bad-utf8": {"sync"},
    "too-long": {"form", "chunk", "mkdir", "sync"},
    "slash": {"chunk", "mkdir"},
    "colon": {"chunk", "sync"},
    "random-colon": {"chunk", "sync"},
    "random-trailing": {"chunk", "sync"},
    "internal-trailing": {"chunk", "sync"},
}

WORDS = ["report", "Photo", "naïve", "café", "Ångström", "résumé", "Straße", "ﬁle", "Ωmega", "Ω ohm", "ǅemal",
         "한국어", "日本語のファイル", "ελληνικά", "Ελληνικά", "русский", "РУССКИЙ", "עברית", "العربية", "emoji 😀",
         "👨‍👩‍👧 family", "ℌello", "①②③", "ＦＵＬＬ", "x²", "İstanbul", "ıi", "ǈ", "K kelvin", "Å angstrom",
         "e\u0301", "a\u030a", "\u1100\u1161", "Å", "ﬀ", "ẞ", "ß", "ﬆ", "ŉ", "ΐ", "ﾊﾝｶｸ", "\u00a0nbsp", "zero\u200bwidth",
         "rtl\u202eexe.txt", "bom\ufeff", "tab\tname", "a b  c", " lead", "%2e%2e", "%00", "$HOME", "`cmd`",
         "a;b", "a|b", "a<b>c", 'quote"d', "it's", "back`tick", "star*", "what?", "hash#", "amp&", "plus+",
         "eq=", "pct%", "brace{}", "[x]", "semi;colon", "~tilde", "a,b", "@at", "!bang"]


def _cases(text, rng):
    out = {text, text.lower(), text.upper(), text.swapcase(), text.title()}
    mixed = "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in text)
    out.add(mixed)
    return out


def _forms(text):
    return {unicodedata.normalize(f, text) for f in ("NFC", "NFD", "NFKC", "NFKD")}


def generate(seed=20261216, target=10000):
    rng = random.Random(seed)
    out = {}

    def add(category, name):
        if isinstance(name, str):
            name = name.encode("utf-8", "surrogateescape")
        out.setdefault(name, category)

    # Internal names in disguise, and near misses that are ordinary names.
    for base in (".mossdrop-sync", ".mossdrop-part-", ".mossdrop-part-x", ".mossdrop-part-123", ".mossdrop-part-.tmp"):
        for cased in _cases(base, rng):
            for tail in ("", ".", "..", " ", "  ", ". ", " .", ". . ", "...   "):
                add("internal", cased + tail)
    for near in (".mossdrop-syncx", "mossdrop-sync", ".mossdrop-sync-x", " .mossdrop-sync", ".mossdrop_part-x",
                 ".mossdrop-par", ".mossdrop-sync\u200b", "\uff0emossdrop-sync", ".moſſdrop-sync", ".mossdrop-sync.x",
                 ".mossdrop-sync\t", "x.mossdrop-part-1"):
        add("near-internal", near)

    # Reserved device names of another platform, which a sync path may not hold.
    stems = ["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"] + ["COM%d" % i for i in range(1, 10)] + \
            ["LPT%d" % i for i in range(1, 10)] + ["COM¹", "COM²", "COM³", "LPT¹", "LPT²", "LPT³"]
    for stem in stems:
        for cased in _cases(stem, rng):
            add("device", cased)
            add("device", cased + " ")
            add("device-ext", cased + ".txt")
            add("device-ext", cased + ".tar.gz")
            add("device-ext", cased + " .txt")
            add("colon", cased + ":x")
    for near in ("COM0", "LPT0", "COM10", "CONSOLE", "AUXX", "NULL", "PRN_", "xCON", "COM⁴", "CON1"):
        add("plain", near)

    # Dots, slashes and volume names.
    for name in ("", ".", ".."):
        add("dots", name)
    for name in ("...", "....", ". .", ".a", "a..b", "..a", "~", "-", "--help", "-dir"):
        add("plain", name)
    for name in ("a/b", "a\\b", "../x", "..\\x", "/abs", "\\abs", "\\\\srv\\share", "x/..", "x/../..",
                 "..\\..\\..\\etc\\passwd", "../../../../etc/passwd", "a//b", "./a", "a/./b", "a/", "a\\",
                 "/", "\\", "//", "x/.mossdrop-sync/host-id", "x/.git/config"):
        add("slash", name)
    for name in ("C:", "C:x", "c:\\x", "a:b", "z:", "C:..", "::", "1:2"):
        add("volume", name)
    for name in ("ab:c", "name:stream", "x::$DATA", "abc:"):
        add("colon", name)

    # Names that end in dots or spaces.
    for word in rng.sample(WORDS, 30) + ["a", "x.txt", "folder"]:
        for tail in (".", "..", " ", "  ", ". ", " .", "...", " . ", "\u3000"):
            add("trailing" if tail.strip("\u3000") else "plain", word + tail)

    # Internal and git/executable names of the sync rules.
    for base in (".git", "mossdrop.exe"):
        for cased in _cases(base, rng):
            add("git-exe", cased)
            for tail in (".", " "):
                add("internal-trailing", cased + tail)
    for near in (".gitignore", ".git2", "git", ".gitx", "mossdrop.exe.bak", "mossdrop.ex", "mossdrop", ".github"):
        add("plain", near)

    # NUL, control characters and other code points.
    for pos in ("\0", "a\0", "a\0b", "\0.txt"):
        add("nul", pos)
    for code in list(range(1, 32)) + [0x7f] + list(range(0x80, 0xa0)) + [0x2028, 0x2029, 0xfffe, 0xffff]:
        c = chr(code)
        for form in (c, "a" + c, c + "a", "a" + c + "b.txt"):
            add("control", form)

    # Not UTF-8: stray bytes, surrogates and overlong encodings of "/" and ".".
    for raw in (b"\xff", b"a\xff", b"\xfe\xff", b"a\xc3", b"\xc3", b"\xed\xa0\x80", b"\xed\xbf\xbf",
                b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xc0\xae\xc0\xae", b"\xc0\xae",
                b"..\xc0\xaf", b"\xc1\xbf", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80", b"\x80", b"a\x80b"):
        add("bad-utf8", raw)

    # The longest names: at the limit and one byte over, in 1-, 2-, 3- and 4-byte characters.
    for char in ("a", "é", "語", "😀"):
        width = len(char.encode())
        fit = NAME_MAX // width
        rest = NAME_MAX - fit * width
        add("long", char * fit + "z" * rest)
        add("long", "z" * rest + char * fit)
        add("too-long", char * fit + "z" * (rest + 1))
        add("too-long", char * (fit + 1))
    for n in (NAME_MAX - 1, NAME_MAX):
        add("long", "x" * (n - 4) + ".txt")
    for n in (NAME_MAX + 1, 300, 1000, 4096):
        add("too-long", "y" * n)

    # Unicode in every normalisation form, in several cases.
    for word in WORDS:
        for cased in _cases(word, rng):
            for form in _forms(cased):
                add("unicode", form)
                add("unicode", form + ".txt")

    # Pairs of names that differ only in case, then random mixtures up to the target.
    while len(out) < target - 2000:
        word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyzäöüéßøæ") for _ in range(rng.randint(1, 12)))
        for cased in _cases(word, rng):
            add("case", cased)
    alphabet = (list("abcXYZ019 .-_~'") + ["é", "e\u0301", "ß", "Ω", "Ω", "ﬁ", "😀", "\u200b", "\t", "\x01", "語",
                                                "İ", "ı", "K", "ſ", "Å", "%", "#", "&", "+", "=", "?", ";", ":"])
    while len(out) < target:
        name = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 24)))
        category = "random"
        if ":" in name:
            category = "random-colon"
        elif name.rstrip(" .") != name:
            category = "random-trailing"
        add(category, name)
    return [(category, name) for name, category in out.items()]


if __name__ == "__main__":
    names = generate()
    counts = {}
    for category, _ in names:
        counts[category] = counts.get(category, 0) + 1
    print(len(names), sorted(counts.items()))
