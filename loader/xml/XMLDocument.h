// Document model of the reader: elements with attributes, namespace
// declarations, child elements and their own character data.
#ifndef QZ_XML_XMLDOCUMENT_H
#define QZ_XML_XMLDOCUMENT_H

#include <cstddef>
#include <memory_resource>
#include <string>
#include <vector>

#include "XMLAttribute.h"
#include "XMLNameSpace.h"
#include "XMLString.h"

namespace XML {

class XMLDocument;
class DocumentBuilder;

class XMLNode {
public:
    XMLNode(const XMLNode&) = delete;
    XMLNode& operator=(const XMLNode&) = delete;

    const XMLString& Name() const { return name_; }
    XMLNode* Parent() const { return parent_; }
    // First attribute of that name, or null; owned by the node.
    XMLAttribute* GetAttributesByName(const XMLString& name);
    // In the document's own room, as the attributes are.
    std::pmr::vector<XMLAttribute*>& GetAttributes() { return attributes_; }
    std::vector<XMLNameSpace*>& GetNameSpaces() { return namespaces_; }
    // Child elements in document order.
    std::vector<XMLNode*>& GetChildNodes() { return children_; }
    // The element's own character data (CDATA included, entities expanded),
    // without the text of its child elements.
    std::wstring GetInnerText() const;

private:
    friend class XMLDocument;
    friend class DocumentBuilder;
    XMLNode(XMLString name, XMLNode* parent, std::pmr::memory_resource* room);
    // Ends its attributes and declarations (their room is the document's);
    // children are ended by the document.
    ~XMLNode();

    XMLString name_;
    XMLNode* parent_;
    std::pmr::vector<XMLAttribute*> attributes_;
    std::vector<XMLNameSpace*> namespaces_;
    std::vector<XMLNode*> children_;
    std::string text_;   // UTF-8
};

class XMLDocument {
public:
    XMLDocument() = default;
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;
    // Ends every node without recursion, so depth costs no stack.
    ~XMLDocument();

    XMLNode* Root() const { return nodes_.empty() ? nullptr : nodes_.front(); }
    // First element of that name in document order, or null.
    XMLNode* FindFirstNodeByName(const XMLString& name) const;
    size_t NodeCount() const { return nodes_.size(); }

private:
    friend class DocumentBuilder;
    XMLNode* NewNode(XMLString name, XMLNode* parent);
    // Room for one object of the model: nodes, attributes and declarations
    // live in the document's arena and go with it, not one by one.
    void* Room(size_t size, size_t align) { return arena_.allocate(size, align); }

    std::pmr::monotonic_buffer_resource arena_;
    std::vector<XMLNode*> nodes_;   // every element, in document (start-tag) order
};

}  // namespace XML

#endif
