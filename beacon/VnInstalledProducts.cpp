/*
 * Lists the products registered under the HKLM key and reads the package catalogues they name.
 * EnumerateInstalledProducts builds one record per subkey, and the two functions after it call it
 * afresh each time, so they see the registry as it is at that moment. Both load a catalogue
 * through LoadUpdateFile and take Push from its header entry. The item lists own the entries and
 * the maps only point into them.
 */
#include "beacon/VnInstalledProducts.h"

#include "beacon/VnProfileString.h"
#include "beacon/VnUpdateFile.h"
#include "beacon/xml/VnXmlDocument.h"
#include "platform/VnRegistry.h"
#include "platform/VnText.h"

namespace {

constexpr const char* kContext = "Installiert";
// Subkey names longer than this are not product keys.
constexpr std::size_t kLongestKeyName = 260;

std::string ReadProductValue(const std::string& key, const char* value)
{
    CVnProfileString text("HKLM\\" + key + "\\" + value, "", false, kContext);
    text.ReadProfileValue();
    return text.GetValue();
}

// The catalogue's header entry when its Push is 1; null otherwise. Entries go into `list`.
CDownloadItem* LoadPushedHeader(const std::string& pak, CDownloadItemList& list, CDownloadItemMap& map)
{
    if (LoadUpdateFile(pak.c_str(), &list, &map) < 0 || list.empty())
        return nullptr;
    const auto header = map.find("header");
    if (header == map.end() || header->second->GetPush() != 1)
        return nullptr;
    // The pointer belongs to an entry in `list`, so it is valid only as long as the caller keeps
    // that list.
    return header->second;
}

} // namespace

std::vector<InstalledProduct> EnumerateInstalledProducts()
{
    std::vector<InstalledProduct> products;
    const CVnProfileString root("HKLM\\", "", false, kContext);
    CVnRegistryKey key;
    // A key that can't be opened gives the same empty result as no installed products.
    if (key.Open(VnHive::LocalMachine, root.RegistryKeyPath()) != VN_ERROR_SUCCESS)
        return products;
    std::string name;
    // The first result other than success ends the loop, be it the end of the subkeys or an error;
    // records gathered so far are returned.
    for (std::uint32_t index = 0; key.EnumKey(index, name) == VN_ERROR_SUCCESS; ++index) {
        if (name.size() > kLongestKeyName)
            continue;
        InstalledProduct product;
        product.Key = name;
        product.Name = ReadProductValue(name, "Name");
        product.Config = ReadProductValue(name, "Config");
        product.Exe = ReadProductValue(name, "Exe");
        product.Leg = ReadProductValue(name, "Leg");
        product.Sysinfo = ReadProductValue(name, "Sysinfo");
        product.PAK = ReadProductValue(name, "PAK");
        products.push_back(std::move(product));
    }
    return products;
}

std::string RenderPakList(const std::string& productFilter)
{
    CVnXmlDocument document(CreateBuilderDocument());
    CVnXmlNode paks = document.DocumentNode().AppendChildNode(document.CreateElementNode("paks", nullptr));
    for (const InstalledProduct& product : EnumerateInstalledProducts()) {
        if (product.PAK.empty())
            continue;
        // This is a plain, case-sensitive substring search in the filter: the key "abc" passes for
        // the filter "abc,def" and also for "xabcx".
        if (!productFilter.empty() && productFilter.find(product.Key) == std::string::npos)
            continue;
        // Declared inside the loop, so each catalogue starts with an empty list and map, and
        // `header` stays valid until the end of this pass.
        CDownloadItemList list;
        CDownloadItemMap map;
        const CDownloadItem* header = LoadPushedHeader(product.PAK, list, map);
        if (header == nullptr)
            continue;
        // The text nodes with line breaks and tabs only lay out the markup.
        paks.AddChildText("\n\t");
        CVnXmlNode pak = paks.AddChildElement("pak", nullptr);
        pak.AddChildText("\n\t\t");
        pak.AddChildElement("Name", product.Name.c_str());
        pak.AddChildElement("regSubPath", product.Key.c_str());
        pak.AddChildText("\n\t\t");
        pak.AddChildElement("PAKFilename", header->GetIniFile().c_str());
        pak.AddChildText("\n\t\t");
        pak.AddChildElement("LocalUrl", header->GetLocalURL().c_str());
        pak.AddChildText("\n\t\t");
        pak.AddChildElement("RedirURL", header->GetRedirURL().c_str());
    }
    return paks.GetXml();
}

int FindProductPak(const std::string& product, CDownloadItemList& list)
{
    for (const InstalledProduct& installed : EnumerateInstalledProducts()) {
        // Case is ignored here, unlike in the filter of RenderPakList. The first match with a
        // catalogue decides the result; later ones are not tried.
        if (installed.PAK.empty() || !VnEqualNoCase(installed.Key, product))
            continue;
        // The map may go away on return, since the entries it points to live in the caller's list.
        CDownloadItemMap map;
        if (LoadUpdateFile(installed.PAK.c_str(), &list, &map) != 0)
            return 0;
        const auto header = map.find("header");
        return header == map.end() ? 0 : header->second->GetPush();
    }
    return 0;
}
