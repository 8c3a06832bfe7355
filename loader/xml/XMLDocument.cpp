/*
 * Creates, looks up and ends the elements of a document. Nodes, attributes and declarations are
 * placed in the document's arena, so their destructors are called by hand while the memory goes
 * back with the arena. The node list drives both the search and the teardown.
 */
#include "XMLDocument.h"

#include <new>
#include <utility>

#include "XMLUtf8.h"

namespace XML {

XMLNode::XMLNode(XMLString name, XMLNode* parent, std::pmr::memory_resource* room)
    : name_(std::move(name)), parent_(parent), attributes_(room) {}

// These run only to release what the objects hold themselves, such as the arrays of long strings.
XMLNode::~XMLNode() {
    for (XMLNameSpace* ns : namespaces_) ns->~XMLNameSpace();
    for (XMLAttribute* attribute : attributes_) attribute->~XMLAttribute();
}

XMLAttribute* XMLNode::GetAttributesByName(const XMLString& name) {
    for (XMLAttribute* attribute : attributes_) {
        if (attribute->NameXS() == name) return attribute;
    }
    return nullptr;
}

std::wstring XMLNode::GetInnerText() const { return utf8::Decode(text_.data(), text_.size()); }

XMLDocument::~XMLDocument() {
    for (XMLNode* node : nodes_) node->~XMLNode();
}

XMLNode* XMLDocument::FindFirstNodeByName(const XMLString& name) const {
    for (XMLNode* node : nodes_) {
        if (node->name_ == name) return node;
    }
    return nullptr;
}

XMLNode* XMLDocument::NewNode(XMLString name, XMLNode* parent) {
    // The catch takes the empty place back, so the loops over nodes_ never meet a null.
    nodes_.push_back(nullptr);   // its place first, so the new node is never unowned
    try {
        nodes_.back() = new (Room(sizeof(XMLNode), alignof(XMLNode))) XMLNode(std::move(name), parent, &arena_);
    } catch (...) {
        nodes_.pop_back();
        throw;
    }
    return nodes_.back();
}

}  // namespace XML
