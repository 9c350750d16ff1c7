/*
 * Keeps strings in a doubly linked list that owns its nodes, with positions that are plain node
 * pointers. Head and tail are both null exactly when the count is zero, and each insertion or
 * removal updates all three. Positions and returned references stay usable only until their node
 * is removed; reads through a null position yield a shared empty string.
 */
#include "KxOSAL/KxString.h"

namespace KxOSAL {

struct KxStringList::Node {
    Node* pNext;
    Node* pPrev;
    KxString data;
};

namespace {
const KxString& NoString()
{
    static const KxString empty;
    return empty;
}
}  // namespace

KxStringList::KxStringList() : m_pHead(nullptr), m_pTail(nullptr), m_nCount(0) {}

// Delegating first means the object counts as constructed, so if AddTail throws, the destructor
// frees the nodes copied so far.
KxStringList::KxStringList(const KxStringList& other) : KxStringList()
{
    for (Node* node = other.m_pHead; node; node = node->pNext)
        AddTail(node->data);
}

KxStringList::~KxStringList()
{
    RemoveAll();
}

KxStringList& KxStringList::operator=(const KxStringList& other)
{
    if (this != &other) {
        // Copying before RemoveAll keeps the old contents if an allocation throws.
        KxStringList copy(other);
        RemoveAll();
        m_pHead = copy.m_pHead;
        m_pTail = copy.m_pTail;
        m_nCount = copy.m_nCount;
        // The nodes belong to this list now; without the reset, the destructor of copy would
        // delete them.
        copy.m_pHead = copy.m_pTail = nullptr;
        copy.m_nCount = 0;
    }
    return *this;
}

int KxStringList::GetCount() const
{
    return m_nCount;
}

int KxStringList::IsEmpty() const
{
    return m_nCount == 0;
}

void KxStringList::AddHead(const KxString& text)
{
    // The node is complete before any link changes, so a throw here leaves the list intact.
    Node* node = new Node{m_pHead, nullptr, text};
    if (m_pHead)
        m_pHead->pPrev = node;
    else
        m_pTail = node;
    m_pHead = node;
    ++m_nCount;
}

void KxStringList::AddTail(const KxString& text)
{
    Node* node = new Node{nullptr, m_pTail, text};
    if (m_pTail)
        m_pTail->pNext = node;
    else
        m_pHead = node;
    m_pTail = node;
    ++m_nCount;
}

void KxStringList::RemoveAll()
{
    while (m_pHead) {
        Node* next = m_pHead->pNext;
        delete m_pHead;
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_nCount = 0;
}

KxString KxStringList::RemoveHead()
{
    // An empty list gives an empty string, which looks the same as a stored empty one; IsEmpty
    // tells them apart.
    if (!m_pHead)
        return KxString();
    Node* node = m_pHead;
    KxString text(node->data);
    m_pHead = node->pNext;
    if (m_pHead)
        m_pHead->pPrev = nullptr;
    else
        m_pTail = nullptr;
    delete node;
    --m_nCount;
    return text;
}

KxString KxStringList::RemoveTail()
{
    if (!m_pTail)
        return KxString();
    Node* node = m_pTail;
    // The text is copied out first because the node that holds it is deleted below.
    KxString text(node->data);
    m_pTail = node->pPrev;
    if (m_pTail)
        m_pTail->pNext = nullptr;
    else
        m_pHead = nullptr;
    delete node;
    --m_nCount;
    return text;
}

const KxString& KxStringList::GetHead() const
{
    return m_pHead ? m_pHead->data : NoString();
}

const KxString& KxStringList::GetTail() const
{
    return m_pTail ? m_pTail->data : NoString();
}

KxStringList::Position KxStringList::GetHeadPosition() const
{
    return m_pHead;
}

KxStringList::Position KxStringList::GetTailPosition() const
{
    return m_pTail;
}

KxStringList::Position KxStringList::FindIndex(int index) const
{
    if (index < 0)
        return nullptr;
    Node* node = m_pHead;
    // Index 2 in a list of three takes two steps to the last node; in a list of two the walk runs
    // off the end and gives null.
    while (node && index-- > 0)
        node = node->pNext;
    return node;
}

const KxString& KxStringList::GetNext(Position& position) const
{
    if (!position)
        return NoString();
    const KxString& text = position->data;
    // Advancing past the tail sets the position to null, which ends a loop begun with
    // GetHeadPosition.
    position = position->pNext;
    return text;
}

const KxString& KxStringList::GetPrev(Position& position) const
{
    if (!position)
        return NoString();
    const KxString& text = position->data;
    position = position->pPrev;
    return text;
}

const KxString& KxStringList::GetAt(Position position) const
{
    return position ? position->data : NoString();
}

void KxStringList::SetAt(Position position, const KxString& text)
{
    if (position)
        position->data = text;
}

}  // namespace KxOSAL
