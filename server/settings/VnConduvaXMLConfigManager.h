// The configuration document: converts the settings record to and from XML and keeps the
// configuration file "VnConduva.xml" in the data folder. A manager is short-lived: every load,
// save and conversion uses its own and discards it afterwards. No locks: whoever owns the record
// serialises access to it.
#pragma once

#include "platform/VnHResult.h"
#include "server/settings/VnConfigData.h"
#include "server/settings/VnNode.h"

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

// Thrown by the document layer when a document can't be read or written.
class CVnXMLException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CVnConduvaXMLConfigManager {
public:
    using CConfigData = ::CConfigData;

    static constexpr const char* kDefaultDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";
    static constexpr const char* kNamespace = "http://www.varnel.de/VnConduva/XMLSchema.xsd";
    static constexpr const char* kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
    static constexpr const char* kFileName = "VnConduva.xml";

    CVnConduvaXMLConfigManager() = default;
    CVnConduvaXMLConfigManager(const CVnConduvaXMLConfigManager&) = delete;
    CVnConduvaXMLConfigManager& operator=(const CVnConduvaXMLConfigManager&) = delete;

    // Results: S_OK, S_FALSE for a handled failure, VN_E_CONFIG_XML for a failing document.
    HRESULT LoadConfiguration(CConfigData& record);
    HRESULT SaveConfiguration(const CConfigData& record);
    HRESULT ConfigDataToXML(const CConfigData& record, std::string& text);
    // Parses the text first when the document is empty; nullptr counts as an empty text.
    HRESULT XMLToConfigData(const char* text, CConfigData& record);

    // The document.
    void Clear();
    void SetDeclaration(const std::string& declaration);
    const std::string& GetDeclaration() const { return m_declaration; }
    VnNode* GetRoot() const { return m_root.get(); }
    void SetRoot(std::unique_ptr<VnNode> root) { m_root = std::move(root); }

    // Both throw CVnXMLException on failure.
    void ReadDocument(std::istream& input);
    void WriteDocument(std::ostream& output, const std::string& indentation) const;
    // Writes one element's start tag, text and children; the closing tag is its parent's job.
    static void WriteNode(std::ostream& output, const VnNode& node, const std::string& indentation,
                          int depth);

    static std::string ConfigFilePath();
    // Removes what interrupted saves left beside the configuration file (every save does it too).
    static void RemoveStaleTemporaryFiles();

private:
    void ReadDocumentText(const std::string& text);
    void ReadConfigurationText(const std::string& text);
    void BuildDocument(const CConfigData& record);
    void MapDocument(CConfigData& record);
    HRESULT WriteConfigFile(const std::string& file);

    std::unique_ptr<VnNode> m_root;
    std::string m_declaration;
};
