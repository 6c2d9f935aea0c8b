/*
 * Lists installed products from the registry and checks which of their PAK catalogues are offered.
 * Product stores a registry entry and Write supplies the catalogue it points to;
 * EnumerateInstalledProducts, RenderPakList and FindProductPak then work from these entries.
 * Whether a catalogue is offered depends on Push in its [Header] section.
 */
#include "VnBeaconFixture.h"

#include "beacon/VnInstalledProducts.h"

namespace {

class InstalledProductsTest : public BeaconTest {
protected:
    void Product(const std::string& key, const std::string& name, const std::string& pak)
    {
        const std::string path = "Software\\Varnel\\Installiert\\" + key;
        SetRegistryText(VnHive::LocalMachine, path, "Name", name);
        // Without a catalogue the PAK value is left out altogether, not stored as empty text.
        if (!pak.empty())
            SetRegistryText(VnHive::LocalMachine, path, "PAK", pak);
    }

    static std::string PakElement(const std::string& name, const std::string& key, const std::string& file,
                                  const std::string& local, const std::string& redir)
    {
        // The rendered list is compared as one string, so tabs and line breaks must match exactly.
        return "\n\t<pak>\n\t\t<Name>" + name + "</Name><regSubPath>" + key + "</regSubPath>\n\t\t<PAKFilename>" +
               file + "</PAKFilename>\n\t\t<LocalUrl>" + local + "</LocalUrl>\n\t\t<RedirURL>" + redir +
               "</RedirURL></pak>";
    }
};

TEST_F(InstalledProductsTest, NoProductsGiveAnEmptyList)
{
    EXPECT_TRUE(EnumerateInstalledProducts().empty());
    EXPECT_EQ(RenderPakList(""), "<paks/>");
}

TEST_F(InstalledProductsTest, PakListSelectsPushedCataloguesByFilter)
{
    const std::string pushed =
        Write("Paks/Steuer.pak", "[Header]\nPush=1\nLocalURL=/srv/copy\nRedirURL=http://r/steuer.pak\n[Teil]\nDateVer=1\n");
    const std::string quiet = Write("Paks/Quiet.pak", "[Header]\nPush=0\n[Teil]\nDateVer=1\n");
    Product("STEUER", "Steuer", pushed);
    Product("STEUERPLUS", "Steuer Plus", pushed); // same catalogue: listed twice
    Product("QUIET", "Leise", quiet);
    Product("NOPAK", "Ohne", "");
    Product("BROKEN", "Kaputt", Path("Paks/missing.pak"));

    // Products without a catalogue or with a missing one still count here; they drop out only when
    // the list is rendered.
    ASSERT_EQ(EnumerateInstalledProducts().size(), 5u);
    const std::string steuer = PakElement("Steuer", "STEUER", pushed, "/srv/copy", "http://r/steuer.pak");
    const std::string plus = PakElement("Steuer Plus", "STEUERPLUS", pushed, "/srv/copy", "http://r/steuer.pak");
    // A product passes if its key occurs anywhere in the filter: "xSTEUERx" contains STEUER but
    // not STEUERPLUS. QUIET is named in the second row and still left out, since its Push is 0.
    const struct {
        const char* filter;
        std::string expected;
    } cases[] = {
        {"", "<paks>" + steuer + plus + "</paks>"},
        {"QUIET;STEUERPLUS", "<paks>" + steuer + plus + "</paks>"}, // STEUER is part of STEUERPLUS
        {"xSTEUERx", "<paks>" + steuer + "</paks>"},
        {"steuer", "<paks/>"},                                      // case matters
    };
    for (const auto& c : cases)
        EXPECT_EQ(RenderPakList(c.filter), c.expected) << c.filter;
}

TEST_F(InstalledProductsTest, FindProductPak)
{
    const std::string pushed = Write("Paks/A.pak", "[Header]\nPush=1\n[Eins]\nDateVer=1\n[Zwei]\nDateVer=2\n");
    const std::string quiet = Write("Paks/B.pak", "[Header]\nPush=0\n[Drei]\nDateVer=1\n");
    Product("ProdA", "A", pushed);
    Product("ProdB", "B", quiet);
    CDownloadItemList list;
    // The key is found in any case. The list gets one entry for each section, so [Header], [Eins]
    // and [Zwei] make 3.
    EXPECT_EQ(FindProductPak("proda", list), 1);
    EXPECT_EQ(list.size(), 3u);
    list.clear();
    // A return of 0 does not mean an empty list: a catalogue that isn't pushed still fills it.
    // Only the list tells this case from the unknown ProdC below.
    EXPECT_EQ(FindProductPak("ProdB", list), 0);
    EXPECT_EQ(list.size(), 2u);
    list.clear();
    EXPECT_EQ(FindProductPak("ProdC", list), 0);
    EXPECT_TRUE(list.empty());
}

} // namespace
