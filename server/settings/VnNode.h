// One element of a configuration document: name, text, attributes and owned child elements.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

class VnNode {
public:
    using Attributes = std::map<std::string, std::string>;  // ordered byte-wise by name
    using Children = std::vector<std::unique_ptr<VnNode>>;

    VnNode() = default;
    explicit VnNode(std::string name) : m_name(std::move(name)) {}
    virtual ~VnNode() = default;

    VnNode(const VnNode&) = delete;
    VnNode& operator=(const VnNode&) = delete;

    // Creates a child with that name, appends it and returns it (owned by this node).
    VnNode* AddChild(const std::string& name);
    // Appends an existing node and becomes its parent.
    VnNode* AppendChild(std::unique_ptr<VnNode> child);

    void SetName(const std::string& name) { m_name = name; }
    void SetText(const std::string& text) { m_text = text; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetText() const { return m_text; }
    VnNode* GetParent() const { return m_parent; }
    void SetParent(VnNode* parent) { m_parent = parent; }

    // An empty name is ignored; an existing name gets the new value.
    void SetAttribute(const std::string& name, const std::string& value);
    // The value, or an empty string when absent.
    std::string GetAttribute(const std::string& name) const;
    bool HasAttribute(const std::string& name) const { return m_attributes.count(name) != 0; }

    const Attributes& GetAttributes() const { return m_attributes; }
    const Children& GetChildren() const { return m_children; }

    // This node when its name matches, else the first child of that name, else the first match
    // inside the children in order; nullptr when nothing matches.
    VnNode* FindNode(const std::string& name);

private:
    VnNode* m_parent = nullptr;
    std::string m_text;
    std::string m_name;
    Children m_children;
    Attributes m_attributes;
};
