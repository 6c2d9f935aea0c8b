#!/usr/bin/python3
"""libvnbeacon.so called from Python through ctypes, as a host in another language calls it.

Usage: test_vnbeacon.py <path of libvnbeacon.so> [unittest arguments]
"""
import ctypes
import os
import sys
import tempfile
import unittest

E_INVALIDARG = ctypes.c_int(0x80070057).value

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


def take_document(document):
    """The markup of a document reference; releases the reference."""
    try:
        return take_string(lib.VnBeaconDocumentGetXml(document))
    finally:
        lib.VnBeaconDocumentRelease(document)


class BeaconFromPython(unittest.TestCase):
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
        # App is needed (newer offer); Old is installed in a later version than offered.
        self.installed = write("Data/installed.ini",
                               "[Header]\n[App]\nDateVer=1\nUpdate=1\n[Old]\nDateVer=9\nUpdate=1\nDownload=1\n")
        self.offer = write("Data/offer.ini",
                           "[Header]\n[App]\nName=Gr\u00fc\u00dfe \u20ac\nDateVer=2\n[Old]\nDateVer=3\n")

    def test_get_updates_gives_the_list_and_writes_flags_back(self):
        markup = take_string(lib.GetUpdates(text(self.installed), text(self.offer), 0, 0, 0))
        self.assertTrue(markup.startswith("<Updates><Update><Section>app</Section>"), markup)
        self.assertIn("<Name>Gr\u00fc\u00dfe \u20ac</Name>", markup)
        self.assertTrue(markup.endswith("</Updates>\n"))
        self.assertNotIn("<Section>old</Section>", markup)
        self.assertIn("[Old]\nDateVer=3\nUpdate=1\nDownload=1\n", read(self.offer))
        self.assertIn("<Section>old</Section>", take_string(lib.GetUpdates(text(self.installed), text(self.offer),
                                                                             1, 0, 0)))
        self.assertEqual(take_string(lib.GetUpdates(None, None, 1, 0, 1)), "<Updates/>\n")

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
        self.assertEqual(take_string(lib.GetPakToDownload(None)), "<paks/>")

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


def main():
    global LIBRARY_PATH, lib, world, HANDLER
    if len(sys.argv) < 2:
        sys.exit("usage: test_vnbeacon.py <libvnbeacon.so> [unittest arguments]")
    LIBRARY_PATH = sys.argv.pop(1)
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
