/*
 * Walks a selection forward in the order given, sharing the node table and position among copies
 * of the list.
 */
#include "beacon/xml/VnXmlNodeList.h"

#include "beacon/xml/VnXmlException.h"

CVnXmlNodeList::CVnXmlNodeList(CVnXmlDocHolderPtr holder, std::vector<xmlNodePtr> nodes)
    : list_(std::make_shared<List>(List{std::move(holder), std::move(nodes), 0}))
{
}

bool CVnXmlNodeList::NextNode()
{
    RaiseXmlError(list_ == nullptr, E_FAIL, "Nodelist not initialized!");
    // At the end the current node is cleared, so a following CurrentNode raises instead of
    // repeating the last node.
    if (list_->next >= list_->nodes.size()) {
        current_ = CVnXmlNode();
        return false;
    }
    current_ = CVnXmlNode(list_->holder, list_->nodes[list_->next++]);
    return true;
}

CVnXmlNode CVnXmlNodeList::CurrentNode() const
{
    RaiseXmlError(list_ == nullptr, E_FAIL, "Nodelist not initialized!");
    RaiseXmlError(current_.IsEmpty(), E_FAIL, "Current node doesn't exist!");
    return current_;
}
