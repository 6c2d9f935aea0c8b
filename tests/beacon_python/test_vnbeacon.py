#!/usr/bin/python3
"""libvnbeacon.so called from Python through ctypes, as a host in another language calls it.

Usage: test_vnbeacon.py <path of libvnbeacon.so> [unittest arguments]
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

E_INVALIDARG = ctypes.c_int(0x80070057).value
SETPRIV = "/usr/bin/setpriv"
NOBODY = 65534  # the user (and group) the unprivileged runs take
DATA_FOLDER_KEY = "Software\\Varnel\\Gemeinsame Dateien\\Patchdesk\\Verzeichnisse"

LIBRARY_PATH = None
lib = None
world = None  # the temporary folder that stands in for the user's and the machine's configuration


def write(relative, content):
    path = os.path.join(world.name, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(content)
    return path


def read(path):
    with open(path, encoding="utf-8", newline="\n") as source:
        return source.read()


def text(value):
    return None if value is None else value.encode("utf-8")


def bind(library):
    """Declares the exports with their C types; pointers never pass through a plain int."""
    c_int, c_char_p, c_void_p = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p
    int_p, doc_p = ctypes.POINTER(c_int), ctypes.POINTER(c_void_p)
    handler = ctypes.CFUNCTYPE(None, c_char_p, c_char_p, c_int, c_void_p)
    signatures = {
        "IsLocalUpdateAvailable": (c_int, [c_char_p]),
        "GetUpdates": (c_void_p, [c_char_p, c_char_p, c_int, c_int, c_int]),
        "GetPakToDownload": (c_void_p, [c_char_p]),
        "UpdateAsDownloaded": (c_int, [c_char_p, c_char_p, c_int]),
        "UpdateAsUpdated": (c_int, [c_char_p, c_char_p, c_int]),
        "UpdateStatus": (c_int, [c_char_p, c_char_p, c_char_p]),
        "GetUpdateInfos": (c_int, [c_char_p, int_p, int_p, int_p, doc_p]),
        "ShowPatchdeskItem": (c_int, [c_int, c_char_p, c_char_p]),
        "GetNews": (c_int, [c_char_p, c_char_p, doc_p]),
        "GetUpdateMode": (c_int, []),
        "SetNewsItemState": (c_int, [c_char_p, c_char_p, c_int, c_int]),
        "MergePak": (c_int, [c_char_p, c_char_p]),
        "VnBeaconFreeString": (None, [c_void_p]),
        "VnBeaconStringLength": (ctypes.c_uint32, [c_void_p]),
        "VnBeaconDocumentGetXml": (c_void_p, [c_void_p]),
        "VnBeaconDocumentRelease": (None, [c_void_p]),
        "VnBeaconSetMessageHandler": (None, [handler, c_void_p]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return handler


def take_string(pointer):
    """The text of a library string (UTF-16 code units with a length in front); frees it."""
    assert pointer, "the library returned no string"
    try:
        units = lib.VnBeaconStringLength(pointer)
        raw = ctypes.string_at(pointer, units * 2 + 2)
        assert raw[-2:] == b"\0\0", "zero-terminated"
        return raw[:-2].decode("utf-16-le")
    finally:
        lib.VnBeaconFreeString(pointer)


def parsed(markup):
    """The markup read by a second parser (expat, through ElementTree, namespaces included): every
    document the library hands out must be well-formed XML 1.0."""
    try:
        return ElementTree.fromstring(markup)
    except ElementTree.ParseError as error:
        raise AssertionError("not well-formed XML (%s): %r" % (error, markup)) from None


def take_markup(pointer):
    """A text result that is markup: its text, once a second parser has read it."""
    markup = take_string(pointer)
    parsed(markup)
    return markup


def take_document(document):
    """The markup of a document reference; releases the reference."""
    try:
        return take_markup(lib.VnBeaconDocumentGetXml(document))
    finally:
        lib.VnBeaconDocumentRelease(document)


def set_registry(values):
    """The machine's registry: (key below HKLM, value name, text) triples, nothing else."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, name, value in values:
        escaped = value.replace("\\", "\\\\").replace('"', '\\"')
        lines += ["[HKEY_LOCAL_MACHINE\\%s]" % key, '"%s"="%s"' % (name, escaped), ""]
    write("etc/Varnel/registry.reg", "\n".join(lines))


def get_news(product, category=None):
    """GetNews' markup, or None without a document."""
    document = ctypes.c_void_p()
    assert lib.GetNews(text(product), text(category), ctypes.byref(document)) == 0
    return take_document(document) if document.value else None


def get_update_infos(product):
    """GetUpdateInfos' counts (news, updates, days) and markup."""
    news, updates, days, document = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_void_p()
    assert lib.GetUpdateInfos(text(product), ctypes.byref(news), ctypes.byref(updates), ctypes.byref(days),
                              ctypes.byref(document)) == 0
    return (news.value, updates.value, days.value), take_document(document)


class WorldTest(unittest.TestCase):
    """Collects the messages the library shows; each test leaves no registry, data, feeds or user state."""

    @classmethod
    def setUpClass(cls):
        cls.shown = []

        def on_message(message, caption, kind, user):
            cls.shown.append((caption.decode("utf-8"), kind, message.decode("utf-8")))

        cls.handler = HANDLER(on_message)  # kept alive while the library holds it
        lib.VnBeaconSetMessageHandler(cls.handler, None)

    @classmethod
    def tearDownClass(cls):
        lib.VnBeaconSetMessageHandler(HANDLER(), None)

    def setUp(self):
        self.shown.clear()

    def tearDown(self):
        for part in ("etc", "home", "Data", "Feeds", "Shared", "Apps"):
            path = os.path.join(world.name, part)
            shutil.rmtree(path, ignore_errors=True)


class BeaconFromPython(WorldTest):
    def setUp(self):
        super().setUp()
        # App is needed (newer offer); Old is installed in a later version than offered.
        self.installed = write("Data/installed.ini",
                               "[Header]\n[App]\nDateVer=1\nUpdate=1\n[Old]\nDateVer=9\nUpdate=1\nDownload=1\n")
        self.offer = write("Data/offer.ini",
                           "[Header]\n[App]\nName=Gr\u00fc\u00dfe \u20ac\nDateVer=2\n[Old]\nDateVer=3\n")

    def test_get_updates_gives_the_list_and_writes_flags_back(self):
        markup = take_markup(lib.GetUpdates(text(self.installed), text(self.offer), 0, 0, 0))
        self.assertTrue(markup.startswith("<Updates><Update><Section>app</Section>"), markup)
        self.assertIn("<Name>Gr\u00fc\u00dfe \u20ac</Name>", markup)
        self.assertTrue(markup.endswith("</Updates>\n"))
        self.assertNotIn("<Section>old</Section>", markup)
        self.assertIn("[Old]\nDateVer=3\nUpdate=1\nDownload=1\n", read(self.offer))
        self.assertIn("<Section>old</Section>", take_markup(lib.GetUpdates(text(self.installed), text(self.offer),
                                                                             1, 0, 0)))
        self.assertEqual(take_markup(lib.GetUpdates(None, None, 1, 0, 1)), "<Updates/>\n")

    def test_merge_pak_writes_the_flags_of_the_reference(self):
        self.assertEqual(lib.MergePak(text(self.offer), text(self.installed)), 0)
        self.assertIn("[Old]\nDateVer=3\nUpdate=1\nDownload=1\n", read(self.offer))
        self.assertEqual(lib.MergePak(text(self.offer), text(os.path.join(world.name, "none.ini"))), -3)

    def test_local_copy_and_package_list(self):
        self.assertEqual(lib.IsLocalUpdateAvailable(text(self.installed)), 0, "its header names no copy")
        copy = os.path.join(world.name, "Copy")
        write("Copy/with-copy.ini", "[Header]\n[App]\nDateVer=2\n")
        with_copy = write("Data/with-copy.ini", "[Header]\nLocalURL=%s\n[App]\nDateVer=1\n" % copy)
        self.assertEqual(lib.IsLocalUpdateAvailable(text(with_copy)), 1)
        self.assertEqual(take_markup(lib.GetPakToDownload(None)), "<paks/>")

    def test_flag_writers(self):
        state = os.path.join(world.name, "state.ini")
        self.assertEqual(lib.UpdateAsUpdated(b"E", text(state), 1), -1)
        self.assertFalse(os.path.exists(state), "a one-letter entry writes nothing")
        self.assertEqual(lib.UpdateAsDownloaded(b"MixedCase", text(state), 3), 0)
        self.assertEqual(lib.UpdateAsUpdated(b"MixedCase", text(state), -2), 0)
        self.assertEqual(read(state), "[MixedCase]\nDownload=3\nUpdate=-2\n")
        self.assertEqual(lib.UpdateStatus(b"Entry", b"Done", text(state)), 0)
        self.assertEqual(lib.UpdateStatus(b"Entry", None, text(state)), -1)

    def test_documents(self):
        news, updates, days = ctypes.c_int(-5), ctypes.c_int(-5), ctypes.c_int(-5)
        document = ctypes.c_void_p(1)
        self.assertEqual(lib.GetUpdateInfos(b"", ctypes.byref(news), ctypes.byref(updates), ctypes.byref(days),
                                            ctypes.byref(document)), E_INVALIDARG)
        self.assertEqual((news.value, document.value), (-5, 1), "out-parameters untouched")
        self.assertEqual(lib.GetUpdateInfos(b"PROD", ctypes.byref(news), ctypes.byref(updates), ctypes.byref(days),
                                            ctypes.byref(document)), 0)
        self.assertEqual((news.value, updates.value, days.value), (0, 0, -1))
        self.assertEqual(take_document(document),
                         '<?xml version="1.0"?>\n<rss><channel/><Info><Updates>0</Updates><News>0</News>'
                         "<Days>-1</Days></Info></rss>\n")
        self.assertEqual(lib.GetNews(b"PROD", None, ctypes.byref(document)), 0)
        self.assertIsNone(document.value, "no feeds: no document")
        self.assertEqual(lib.GetNews(None, None, ctypes.byref(document)), E_INVALIDARG)

    def test_news_item_state(self):
        feed = write("Feeds/f.xml", "<rss><channel><item><guid>g</guid></item></channel></rss>")
        self.assertEqual(lib.SetNewsItemState(text(feed), b"g", 1, -1), 0)
        self.assertEqual(lib.SetNewsItemState(text(feed), b"unknown", 1, 1), E_INVALIDARG)
        self.assertEqual(lib.SetNewsItemState(None, b"g", 1, 1), E_INVALIDARG)

    def test_update_mode_and_update_program(self):
        self.assertEqual(lib.GetUpdateMode(), 1, "no settings file: updates are checked")
        saved = os.environ["PATH"]
        os.environ["PATH"] = os.path.join(world.name, "empty")
        try:
            self.assertEqual(lib.ShowPatchdeskItem(0, b"p", b"i"), -1)
        finally:
            os.environ["PATH"] = saved
        self.assertEqual(len(self.shown), 1)
        caption, kind, message = self.shown[0]
        self.assertEqual(kind, 1)
        self.assertTrue(message.startswith("Die Datei ") and message.endswith("/VnPatchdesk.exe ist nicht vorhanden."),
                        message)


def news_fixture(feed):
    """Product PROD with one stored feed, Feeds/news.xml, holding `feed`; returns the feed's path."""
    set_registry([(DATA_FOLDER_KEY, "Daten", os.path.join(world.name, "Data")),
                  ("Software\\Feeds", "Dir", os.path.join(world.name, "Feeds"))])
    write("Data/PROD.feed", "<VnFeeds><VnFeed><Url>http://news.example/feeds/news.xml</Url>"
                            "<RegistryDestination>HKLM\\Software\\Feeds\\Dir</RegistryDestination></VnFeed></VnFeeds>")
    return write("Feeds/news.xml", feed)


def news_state_path():
    return os.path.join(world.name, "home", "Varnel", "Gemeinsame Dateien", "Patchdesk", "news.xml.conf")


READ_STATE = ("<?xml version='1.0' encoding='utf-8'?><rss><channel>"
              "<item><guid>n1</guid><read>1</read></item></channel></rss>")
TWO_ITEMS = "<rss><channel><title>T</title><item><guid>n1</guid></item><item><guid>n2</guid></item></channel></rss>"


class OutputIsWellFormed(WorldTest):
    """Whatever the files hold, every document the library hands out is XML 1.0 a host can parse."""

    def test_entities_of_the_feeds_own_dtd_are_expanded_and_external_ones_stay_unread(self):
        secret = write("secret.txt", "TOPSECRET")
        news_fixture('<?xml version="1.0" encoding="utf-8"?>\n'
                     '<!DOCTYPE rss [\n<!ENTITY co "Varnel GmbH">\n<!ENTITY leak SYSTEM "file://%s">\n]>\n'
                     '<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel><title>&co; News</title>'
                     '<item><guid>n1</guid><title>Neu von &co;</title><dc:creator>&co;</dc:creator>'
                     '<description>[&leak;]</description><link a="&co;">x</link></item>'
                     '</channel></rss>' % secret)
        for markup in (get_news("PROD"), get_update_infos("PROD")[1]):
            item = parsed(markup).find("channel/item")
            self.assertEqual(item.findtext("title"), "Neu von Varnel GmbH")
            self.assertEqual(item.findtext("{http://purl.org/dc/elements/1.1/}creator"), "Varnel GmbH")
            self.assertEqual(item.findtext("description"), "[]")
            self.assertEqual(item.find("link").get("a"), "Varnel GmbH")
            self.assertNotIn("TOPSECRET", markup)
        self.assertEqual(parsed(get_news("PROD")).findtext("channel/title"), "Varnel GmbH News")

    def test_entity_bomb_in_a_feed_is_refused(self):
        entities = '<!ENTITY e0 "%s">' % ("x" * 60) + "".join(
            '<!ENTITY e%d "%s">' % (level, ("&e%d;" % (level - 1)) * 10) for level in range(1, 13))
        news_fixture("<!DOCTYPE rss [%s]><rss><channel><item><guid>&e12;</guid></item></channel></rss>" % entities)
        self.assertIsNone(get_news("PROD"), "the feed can't be read: no items")
        self.assertEqual(len(self.shown), 1)
        self.assertIn("Es trat ein Fehler beim Lesen der News", self.shown[0][2])

    def test_characters_xml_cannot_carry_are_dropped(self):
        installed = write("Shared/installed.ini", "[Header]\n[App]\nDateVer=1\nUpdate=1\n")
        offer = write("Shared/offer.ini", "[Header]\n[App]\nName=Gr\x1b\u00fcn\nTooltip=a\x0cb\x7f\nDateVer=2\n"
                                          "Info=eins\x01;zwei\x08\n")
        pak = write("Shared/prod.pak", "[Header]\nPush=1\n[App]\nDateVer=2\nSummary=S\x1bumme\x0b\n")
        set_registry([("Software\\Varnel\\Installiert\\PROD", "Name", "Pro\x07dukt"),
                      ("Software\\Varnel\\Installiert\\PROD", "PAK", pak)])
        update = parsed(take_markup(lib.GetUpdates(text(installed), text(offer), 0, 0, 0))).find("Update")
        self.assertEqual(update.findtext("Name"), "Gr\u00fcn")
        self.assertEqual(update.findtext("Tooltip"), "ab\x7f", "DEL is a character of XML 1.0")
        self.assertEqual((update.findtext("InfoText"), update.findtext("InfoFile")), ("eins", "zwei"))
        self.assertEqual(parsed(take_markup(lib.GetPakToDownload(None))).findtext("pak/Name"), "Produkt")
        counts, markup = get_update_infos("PROD")
        self.assertEqual(counts[1], 1)
        self.assertEqual(parsed(markup).findtext("Updates/Update/Summary"), "Summe")

    def test_values_are_cut_at_258_characters_never_inside_one(self):
        installed = write("Shared/installed.ini", "[Header]\n[A]\nDateVer=1\nUpdate=1\n[B]\nDateVer=1\nUpdate=1\n")
        offer = write("Shared/offer.ini", "[Header]\n[A]\nDateVer=2\nName=%s\n[B]\nDateVer=2\nName=%s\n"
                                          % ("\u00fc" * 250, "a" * 257 + "\U0001F600"))
        names = [u.findtext("Name") for u in
                 parsed(take_markup(lib.GetUpdates(text(installed), text(offer), 0, 0, 0))).findall("Update")]
        self.assertEqual(names, ["\u00fc" * 250, "a" * 257])


class PathsForThisMachine(WorldTest):
    def test_destinations_and_addresses_join_with_slashes(self):
        apps = os.path.join(world.name, "Apps")
        os.makedirs(os.path.join(apps, "Sub"))
        set_registry([("Software\\Dest", "Base", apps), ("Software\\Dest", "Server", "http://srv/updates")])
        installed = write("Shared/installed.ini", "[Header]\n[Keep]\nDateVer=1\nUpdate=1\n")
        offer = write("Shared/offer.ini",
                      "[Header]\n"
                      "[Sub]\nDateVer=1\nDestination=/RHKLM\\Software\\Dest\\Base;Sub\\Dir\n"
                      "[Lost]\nDateVer=1\nDestination=/RHKLM\\Software\\Dest\\Missing;VnBeaconLost\n"
                      "[Url]\nDateVer=1\nFileURL=/rHKLM\\Software\\Dest\\Server;dl\\file.zip\n")
        updates = parsed(take_markup(lib.GetUpdates(text(installed), text(offer), 1, 0, 0))).findall("Update")
        found = {u.findtext("Section"): (u.findtext("Destination"), u.findtext("FileURL")) for u in updates}
        self.assertEqual(found["sub"][0], os.path.join(apps, "Sub", "Dir"))
        self.assertTrue(os.path.isdir(os.path.join(apps, "Sub", "Dir")))
        self.assertEqual(found["lost"][0], "", "a subfolder of a missing base is no folder")
        self.assertFalse(os.path.exists("/VnBeaconLost"))
        self.assertEqual(found["url"], (os.path.join(world.name, "Shared"), "http://srv/updates/dl/file.zip"))


class NewsStateFiles(WorldTest):
    def test_state_that_cannot_be_read_is_kept_and_damaged_state_is_deleted(self):
        news_fixture(TWO_ITEMS)
        state = news_state_path()
        os.makedirs(os.path.dirname(state), exist_ok=True)
        write(state, READ_STATE)
        self.assertEqual(get_update_infos("PROD")[0][0], 1, "n1 is read")
        os.remove(state)
        os.mkdir(state)  # a folder in its place
        self.assertEqual(get_update_infos("PROD")[0][0], 2, "read without its state")
        self.assertTrue(os.path.isdir(state))
        os.rmdir(state)
        write(state, "<rss><channel>")
        self.assertEqual(get_update_infos("PROD")[0][0], 2)
        self.assertFalse(os.path.exists(state), "a damaged state file is deleted")


def as_nobody(*call):
    """Runs one export in a host process of the user nobody: its answer (JSON) and its standard error."""
    done = subprocess.run([SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", sys.executable,
                           os.path.abspath(__file__), LIBRARY_PATH, "--host-call", *call],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("the host as nobody failed: " + done.stderr)
    return json.loads(done.stdout), done.stderr


class AsAnUnprivilegedUser(WorldTest):
    """Files the host's user may not write or read (root ignores permissions, so these run as nobody)."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not os.access(SETPRIV, os.X_OK):
            self.skipTest("running a host as another user needs root and %s" % SETPRIV)
        probe = subprocess.run([SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                sys.executable, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1])", LIBRARY_PATH],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest("the user nobody can't load the library from here: " + probe.stderr.strip())
        os.chmod(world.name, 0o755)

    def test_offer_file_that_cannot_be_written_keeps_the_list_and_its_bytes(self):
        installed = write("Shared/installed.ini", "[Header]\n[App]\nDateVer=1\nUpdate=1\n"
                                                  "[Old]\nDateVer=9\nUpdate=1\nDownload=1\n")
        offer = write("Shared/offer.ini", "[Header]\n[App]\nDateVer=2\n[Old]\nDateVer=3\n")
        before = read(offer)
        answer, log = as_nobody("GetUpdates", installed, offer)
        self.assertEqual([u.findtext("Section") for u in parsed(answer["markup"]).findall("Update")], ["app"])
        self.assertEqual(read(offer), before)
        self.assertIn("vnbeacon: Error in method [CDownloadInfo::EvaluateUpdates]", log)
        self.assertIn(offer, log)
        answer, _ = as_nobody("MergePak", offer, installed)
        self.assertEqual(answer["result"], -1, "MergePak reports the failed write")
        self.assertEqual(read(offer), before)
        self.assertEqual(lib.MergePak(text(offer), text(installed)), 0, "its owner may write it")
        self.assertIn("[Old]\nDateVer=3\nUpdate=1\nDownload=1\n", read(offer))

    def test_news_state_file_without_permission_is_kept(self):
        news_fixture(TWO_ITEMS)
        state = news_state_path()
        os.makedirs(os.path.dirname(state), exist_ok=True)
        os.chown(os.path.dirname(state), NOBODY, NOBODY)  # the user could delete it
        write(state, READ_STATE)
        os.chmod(state, 0o600)
        answer, log = as_nobody("GetUpdateInfos", "PROD")
        self.assertEqual(answer["counts"][0], 2, "read without its state")
        parsed(answer["markup"])
        self.assertEqual(read(state), READ_STATE)
        self.assertIn("vnbeacon: Error in method [ReadNews]", log)
        self.assertEqual(get_update_infos("PROD")[0][0], 1, "whoever can read it still has the marks")


def host_call(name, arguments):
    """One export called as a host would, its answer printed as JSON (for runs as another user)."""
    if name == "GetUpdates":
        answer = {"markup": take_string(lib.GetUpdates(text(arguments[0]), text(arguments[1]), 0, 0, 0))}
    elif name == "MergePak":
        answer = {"result": lib.MergePak(text(arguments[0]), text(arguments[1]))}
    elif name == "GetUpdateInfos":
        counts, markup = get_update_infos(arguments[0])
        answer = {"counts": counts, "markup": markup}
    else:
        sys.exit("unknown host call " + name)
    print(json.dumps(answer))


def main():
    global LIBRARY_PATH, lib, world, HANDLER
    if len(sys.argv) < 2:
        sys.exit("usage: test_vnbeacon.py <libvnbeacon.so> [unittest arguments]")
    LIBRARY_PATH = sys.argv.pop(1)
    if len(sys.argv) > 2 and sys.argv[1] == "--host-call":
        # A host process of its own, started by a test in the test's world.
        lib = ctypes.CDLL(LIBRARY_PATH)
        HANDLER = bind(lib)
        host_call(sys.argv[2], sys.argv[3:])
        return
    world = tempfile.TemporaryDirectory(prefix="vnbeacon-python-")
    # Set before the library reads anything: both configuration roots live in the test's folder.
    os.environ["XDG_CONFIG_HOME"] = os.path.join(world.name, "home")
    os.environ["XDG_CONFIG_DIRS"] = os.path.join(world.name, "etc")
    lib = ctypes.CDLL(LIBRARY_PATH)
    HANDLER = bind(lib)
    try:
        unittest.main(verbosity=2)
    finally:
        world.cleanup()


if __name__ == "__main__":
    main()
