// The result of SelectAll, walked with NextNode / CurrentNode.
#pragma once

#include "beacon/xml/VnXmlNode.h"

#include <memory>
#include <vector>

class CVnXmlNodeList {
public:
    CVnXmlNodeList() = default;
    CVnXmlNodeList(CVnXmlDocHolderPtr holder, std::vector<xmlNodePtr> nodes);

    bool IsEmpty() const { return list_ == nullptr; }
    std::size_t Count() const { return list_ ? list_->nodes.size() : 0; }

    // Moves to the next node and makes it current; false behind the last one.
    bool NextNode();
    CVnXmlNode CurrentNode() const;

private:
    // Copies of a list share its position, as references to one list object do.
    struct List {
        CVnXmlDocHolderPtr holder;
        std::vector<xmlNodePtr> nodes;
        std::size_t next = 0;
    };
    std::shared_ptr<List> list_;
    CVnXmlNode current_;
};
