/*
 * Builds and searches a tree in which a node owns its children and points back to its parent with
 * a raw pointer. Returned child pointers survive later additions, since the vector moves only the
 * owning pointers, not the nodes.
 */
#include "server/settings/VnNode.h"

VnNode* VnNode::AddChild(const std::string& name)
{
    return AppendChild(std::make_unique<VnNode>(name));
}

VnNode* VnNode::AppendChild(std::unique_ptr<VnNode> child)
{
    child->m_parent = this;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

void VnNode::SetAttribute(const std::string& name, const std::string& value)
{
    if (!name.empty())
        m_attributes[name] = value;
}

std::string VnNode::GetAttribute(const std::string& name) const
{
    const auto found = m_attributes.find(name);
    return found == m_attributes.end() ? std::string() : found->second;
}

VnNode* VnNode::FindNode(const std::string& name)
{
    if (m_name == name)
        return this;
    // Goes depth first: a child's whole subtree is searched before the next sibling's name is
    // compared. With children a (holding x) and x, looking for x finds the one inside a.
    for (const auto& child : m_children) {
        if (child->m_name == name)
            return child.get();
        if (VnNode* inside = child->FindNode(name))
            return inside;
    }
    return nullptr;
}
