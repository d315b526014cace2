/*
 * A named tree whose nodes hold either bytes or children. Children form a chain owned through
 * next_, with a raw lastChild_ for appending. Paths of components joined by "::" find or create
 * nodes, and typed set and get convert numbers to and from text. serialize writes inner nodes as
 * nested, indented tags and leaves as <name size=N>bytes</name>; deserialize reads that form back.
 * The size lets content contain '<'. Both walk without recursion and stop at kMaxDepth levels.
 * saveToFile writes through a temporary file renamed over the target.
 */
#include "firmware/DataTree.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

// ---------------------------------------------------------------- VectorWriter

void VectorWriter::write(const char* text) {
    // Writes the text without its terminator.
    out_.insert(out_.end(), text, text + std::strlen(text));
}

void VectorWriter::write(const void* bytes, size_t length) {
    const char* b = static_cast<const char*>(bytes);
    out_.insert(out_.end(), b, b + length);
}

// ---------------------------------------------------------------- structure

DataTree::~DataTree() {
    deleteChildren();
}

void DataTree::clear() {
    deleteData();
    deleteChildren();
}

void DataTree::deleteData() {
    data_ = {};
    hasData_ = false;
}

void DataTree::deleteChildren() {
    // One sibling after the other: a long sibling chain must not become a deep recursion.
    while (firstChild_) {
        // The child's siblings move to firstChild_ before the child is destroyed at the end of the
        // iteration, so each destruction frees a node with no siblings.
        std::unique_ptr<DataTree> child = std::move(firstChild_);
        firstChild_ = std::move(child->next_);
    }
    // lastChild_ would otherwise point at a freed node.
    lastChild_ = nullptr;
}

void DataTree::setBinaryData(const void* bytes, size_t length) {
    // Setting data also drops the children: a node is a leaf or an inner node, never both.
    clear();
    data_.reserve(length + 1);
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    if (length > 0) data_.assign(b, b + length);
    // The stored bytes always end with an extra zero; with length 0 only that zero is stored.
    data_.push_back(0);
    hasData_ = true;
}

void DataTree::ownData(std::vector<unsigned char>&& bytes) {
    clear();
    data_ = std::move(bytes);
    data_.push_back(0);
    hasData_ = true;
}

// length is taken before the bytes move out; the vector still carries the trailing zero added by
// the setters.
std::vector<unsigned char> DataTree::disownData(size_t& length) {
    length = getDataLength();
    std::vector<unsigned char> out = std::move(data_);
    deleteData();
    return out;
}

// name_ and next_ are not swapped, so each node keeps its name and place in its parent's chain.
void DataTree::swap(DataTree& other) {
    std::swap(data_, other.data_);
    std::swap(hasData_, other.hasData_);
    std::swap(firstChild_, other.firstChild_);
    std::swap(lastChild_, other.lastChild_);
}

void DataTree::copy(const DataTree& source) {
    // Copy into a scratch tree first: the source may be this node's ancestor.
    DataTree scratch;
    if (source.hasData_) {
        scratch.setBinaryData(source.getDataPtr(), source.getDataLength());
    } else {
        for (const DataTree* c = source.firstChild_.get(); c != nullptr; c = c->next_.get()) {
            scratch.appendChild(c->name_)->copy(*c);
        }
    }
    // The node is cleared only once the copy is complete; the source's name is not copied.
    clear();
    swap(scratch);
}

// Names are not checked for duplicates. The first child turns a leaf into an inner node by
// dropping its data.
DataTree* DataTree::appendChild(std::string name) {
    auto node = std::make_unique<DataTree>(std::move(name));
    DataTree* raw = node.get();
    if (!firstChild_) {
        deleteData();
        firstChild_ = std::move(node);
    } else {
        lastChild_->next_ = std::move(node);
    }
    lastChild_ = raw;
    return raw;
}

// Leading and repeated "::" are skipped, and an empty path returns this node. Example: "a:x::b"
// compares "a", ignores ":x", then looks for "b" under it.
DataTree* DataTree::findOrCreateNode(const char* path, bool create) {
    if (path == nullptr) return nullptr;
    DataTree* node = this;
    const char* p = path;
    for (;;) {
        while (p[0] == ':' && p[1] == ':') p += 2;
        if (*p == '\0') return node;
        // A component is compared up to its first ':'; the rest of the path starts at the next "::".
        const char* end = p;
        while (*end != '\0' && *end != ':') ++end;
        const char* rest = end;
        while (*rest != '\0' && !(rest[0] == ':' && rest[1] == ':')) ++rest;
        std::string_view component(p, static_cast<size_t>(end - p));
        DataTree* child = node->firstChild_.get();
        while (child != nullptr && child->name_ != component) child = child->next_.get();
        if (child == nullptr) {
            if (!create) return nullptr;
            child = node->appendChild(std::string(component));
        }
        node = child;
        p = rest;
    }
}

// ---------------------------------------------------------------- typed access

bool DataTree::set(StrArg path, const DataTree& value) {
    DataTree* node = findOrCreateNode(path.c_str(), true);
    if (node == nullptr) return false;
    node->copy(value);
    return true;
}

bool DataTree::set(StrArg path, const void* bytes, size_t length) {
    DataTree* node = findOrCreateNode(path.c_str(), true);
    // A null pointer is allowed only with length 0, which stores empty data.
    if (node == nullptr || (bytes == nullptr && length > 0)) return false;
    node->setBinaryData(bytes, length);
    return true;
}

bool DataTree::set(StrArg path, const char* text) {
    if (text == nullptr) return false;
    return set(path, text, std::strlen(text));
}

bool DataTree::set(StrArg path, const std::string& text) {
    return set(path, text.data(), text.size());
}

template <typename T>
bool DataTree::setNumber(StrArg path, const char* format, T value) {
    char text[64];
    int n = std::snprintf(text, sizeof(text), format, value);
    if (n < 0 || n >= static_cast<int>(sizeof(text))) return false;
    return set(path, text, static_cast<size_t>(n));
}

// Booleans are stored as "1" or "0".
bool DataTree::set(StrArg path, bool value) {
    return setNumber(path, "%d", value ? 1 : 0);
}
bool DataTree::set(StrArg path, int value) {
    return setNumber(path, "%d", value);
}
bool DataTree::set(StrArg path, unsigned int value) {
    return setNumber(path, "%u", value);
}
bool DataTree::set(StrArg path, long value) {
    return setNumber(path, "%ld", value);
}
bool DataTree::set(StrArg path, long long value) {
    return setNumber(path, "%lld", value);
}
bool DataTree::set(StrArg path, unsigned long value) {
    return setNumber(path, "%lu", value);
}
bool DataTree::set(StrArg path, unsigned long long value) {
    return setNumber(path, "%llu", value);
}
bool DataTree::set(StrArg path, float value) {
    return setNumber(path, "%f", static_cast<double>(value));
}
bool DataTree::set(StrArg path, double value) {
    return setNumber(path, "%f", value);
}

DataTree* DataTree::get(StrArg path) {
    return findOrCreateNode(path.c_str(), false);
}

bool DataTree::get(StrArg path, unsigned char** data, unsigned long* length) {
    DataTree* node = get(path);
    if (node == nullptr || data == nullptr || !node->hasData_) return false;
    *data = node->data_.data();
    if (length != nullptr) *length = static_cast<unsigned long>(node->getDataLength());
    return true;
}

bool DataTree::get(StrArg path, std::string* text) {
    DataTree* node = get(path);
    if (node == nullptr || text == nullptr || !node->hasData_) return false;
    // The stored length is used, so zero bytes inside the data are kept.
    text->assign(reinterpret_cast<const char*>(node->data_.data()), node->getDataLength());
    return true;
}

namespace {

// The number at the start of the text, after leading white space, as scanf would find it; but a value
// out of the type's range, and a sign on an unsigned type, are refused.
template <typename T>
bool ParseLeading(const unsigned char* data, size_t length, T* value) {
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')) ++p;
    // from_chars takes no '+', so one is skipped here; it rejects '-' for unsigned types and
    // reports values out of range.
    if (p < end && *p == '+') ++p;
    T parsed{};
    std::from_chars_result r = std::from_chars(p, end, parsed);
    // Text after the number is ignored. Example: "  42abc" gives 42.
    if (r.ec != std::errc{} || r.ptr == p) return false;
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars accepts "inf" and "nan"; they are refused here.
        if (!std::isfinite(parsed)) return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

// Also used for float and double.
template <typename T>
bool DataTree::getInteger(StrArg path, T* value) {
    DataTree* node = get(path);
    if (node == nullptr || value == nullptr || !node->hasData_) return false;
    return ParseLeading(node->data_.data(), node->getDataLength(), value);
}

bool DataTree::get(StrArg path, bool* value) {
    int n = 0;
    // Any non-zero number is true; text such as "true" fails.
    if (value == nullptr || !getInteger(path, &n)) return false;
    *value = n != 0;
    return true;
}
bool DataTree::get(StrArg path, int* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, unsigned int* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, long* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, long long* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, unsigned long* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, unsigned long long* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, float* value) {
    return getInteger(path, value);
}
bool DataTree::get(StrArg path, double* value) {
    return getInteger(path, value);
}

// ---------------------------------------------------------------- serial form

bool DataTree::serialize(VectorWriter& out) const {
    // The chain of open nodes: the root and at most kMaxDepth levels below it.
    std::array<const DataTree*, kMaxDepth + 1> open{};
    // open[k] is the node whose children are being written at level k, and the root writes no tag.
    // Example: root → a → b = "xy" gives "<a>\n  <b size=2>xy</b>\n</a>\n".
    int level = 1;
    open[0] = this;
    const DataTree* node = firstChild_.get();
    char size[32];
    for (;;) {
        if (node == nullptr) {
            // Running off the root's children ends the walk.
            if (level == 1) return true;
            --level;
            const DataTree* parent = open[level];
            out.write(' ', 2 * static_cast<size_t>(level - 1));
            out.write("</");
            out.write(parent->name_.data(), parent->name_.size());
            out.write(">\n");
            node = parent->next_.get();
            continue;
        }
        // A node deeper than kMaxDepth fails the walk; what was written so far stays in out.
        if (level > kMaxDepth) return false;
        out.write(' ', 2 * static_cast<size_t>(level - 1));
        out.write('<');
        out.write(node->name_.data(), node->name_.size());
        if (node->firstChild_) {
            out.write(">\n");
            open[level++] = node;
            node = node->firstChild_.get();
            continue;
        }
        // A node with neither children nor data is written as a leaf with its data length.
        std::snprintf(size, sizeof(size), " size=%llu>",
                      static_cast<unsigned long long>(node->getDataLength()));
        out.write(size);
        if (node->hasData_) out.write(node->data_.data(), node->getDataLength());
        out.write("</");
        out.write(node->name_.data(), node->name_.size());
        out.write(">\n");
        node = node->next_.get();
    }
}

namespace {

struct TagDescription {
    const char* open = nullptr;          // its "<"
    const char* contentStart = nullptr;  // the first byte after its ">"
    const char* nameBegin = nullptr;
    const char* nameEnd = nullptr;
    size_t nameLength = 0;
    bool closing = false;
    uint64_t size = 0;  // announced content size; 0 without "size="

    std::string_view name() const { return {nameBegin, nameLength}; }
};

enum class Scan { kNone, kTag, kBad };

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The next tag in [from, end). kBad: a size that no input can hold (more than 19 digits).
Scan findTag(const char* from, const char* end, TagDescription* tag) {
    if (from >= end) return Scan::kNone;
    const char* p = static_cast<const char*>(std::memchr(from, '<', static_cast<size_t>(end - from)));
    if (p == nullptr || p + 1 >= end) return Scan::kNone;
    *tag = TagDescription{};
    tag->open = p;
    const char* name = p + 1;
    if (*name == '/') {
        tag->closing = true;
        ++name;
        if (name >= end) return Scan::kNone;
    }
    const char* q = name;
    while (q < end && *q != ' ' && *q != '>') ++q;
    if (q >= end) return Scan::kNone;
    tag->nameBegin = name;
    tag->nameEnd = q;
    tag->nameLength = static_cast<size_t>(q - name);
    if (!tag->closing && *q == ' ') {
        while (q < end && IsSpace(*q)) ++q;
        // "size=" needs at least one byte after it. Any other text after the name fails the '>'
        // check below.
        if (end - q >= 6 && std::memcmp(q, "size=", 5) == 0) {
            q += 5;
            const char* digits = q;
            while (q < end && *q >= '0' && *q <= '9') ++q;
            if (q - digits > 19) return Scan::kBad;
            uint64_t size = 0;
            if (q > digits && std::from_chars(digits, q, size).ec != std::errc{}) return Scan::kBad;
            tag->size = size;
            while (q < end && IsSpace(*q)) ++q;
        }
    }
    if (q >= end) return Scan::kNone;
    if (*q != '>') {
        std::printf("Error: missing '>'\n");
        return Scan::kNone;
    }
    tag->contentStart = q + 1;
    return Scan::kTag;
}

}  // namespace

// After an opening tag, the next tag is sought past its announced size. A closing tag of the same
// name makes the bytes between them the node's data. An opening tag makes the node an inner node
// and becomes the next tag processed. Example: "<b size=2>xy</b>" skips "xy", finds "</b>" and
// stores "xy". Without a size, content ends at the next '<'.
bool DataTree::deserialize(const void* bytes, size_t length) {
    clear();
    if (bytes == nullptr || length == 0) return false;
    const char* p = static_cast<const char*>(bytes);
    const char* const end = p + length;
    std::array<DataTree*, kMaxDepth + 1> open{};
    open[0] = this;
    int depth = 0;
    TagDescription pending;
    bool hasPending = false;
    for (;;) {
        TagDescription tag;
        if (hasPending) {
            tag = pending;
            hasPending = false;
        } else {
            Scan scan = findTag(p, end, &tag);
            if (scan == Scan::kBad) return false;
            if (scan == Scan::kNone) {
                // Input that ends with every tag closed succeeds; text outside tags is skipped.
                if (depth == 0) return true;
                std::printf("Opening/closing tag mismatch.\n");
                return false;
            }
        }
        if (tag.closing) {
            // A closing tag must match the innermost open node.
            if (depth == 0 || tag.name() != open[depth]->name_) {
                std::printf("DataTree deserialize: Closing tag mismatch.\n");
                return false;
            }
            --depth;
            p = tag.contentStart;
            continue;
        }
        // The reader holds no more open levels than the writer produces.
        if (depth + 1 > kMaxDepth) return false;
        DataTree* parent = open[depth];
        DataTree* previousLast = parent->lastChild_;
        DataTree* node = parent->appendChild(std::string(tag.name()));
        // Removes the node appended for a refused tag; nodes built before it stay in the tree.
        auto unlink = [&] {
            if (previousLast == nullptr) {
                parent->firstChild_.reset();
            } else {
                previousLast->next_.reset();
            }
            parent->lastChild_ = previousLast;
        };
        // The announced size is checked against what is left, never added to a pointer first.
        const size_t remaining = static_cast<size_t>(end - tag.contentStart);
        if (tag.size > remaining) {
            unlink();
            return false;
        }
        TagDescription next;
        Scan scan = findTag(tag.contentStart + tag.size, end, &next);
        if (scan != Scan::kTag) {
            if (scan == Scan::kNone) std::printf("Opening/closing tag mismatch.\n");
            unlink();
            return false;
        }
        if (!next.closing) {
            open[++depth] = node;
            pending = next;
            hasPending = true;
            continue;
        }
        if (next.name() != tag.name()) {
            std::printf("DataTree deserialize: Closing tag mismatch.\n");
            unlink();
            return false;
        }
        // Bytes between the announced size and the closing tag are part of the data too.
        node->setBinaryData(tag.contentStart, static_cast<size_t>(next.open - tag.contentStart));
        p = next.contentStart;
    }
}

// ---------------------------------------------------------------- files

bool read_file(const char* path, std::vector<char>& bytes) {
    if (path == nullptr) return false;
    // Opening at the end lets tellg give the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff size = in.tellg();
    if (size < 0) return false;
    in.seekg(0);
    bytes.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(bytes.data(), size)) return false;
    return in.gcount() == size || size == 0;
}

bool write_file(const char* path, const void* bytes, size_t length) {
    if (path == nullptr) return false;
    // Example: "cfg" is written as "cfg.tmp1234" in process 1234 and then renamed over "cfg".
    std::string temporary = std::string(path) + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        if (length > 0) out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
        // Write errors surface in the stream state once flushed, and the temporary file is removed
        // before the target is touched.
        out.flush();
        if (!out) {
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool DataTree::saveToFile(StrArg path) const {
    std::vector<char> bytes;
    bytes.reserve(4096);
    VectorWriter out(bytes);
    // A tree the reader could not take back is not written.
    if (!serialize(out)) return false;
    return write_file(path.c_str(), bytes.data(), bytes.size());
}

bool DataTree::loadFromFile(StrArg path) {
    // The tree is cleared first, so a failed load leaves it empty.
    clear();
    std::vector<char> bytes;
    if (!read_file(path.c_str(), bytes)) return false;
    return deserialize(bytes.data(), bytes.size());
}

// depth bounds how many levels below node are printed. A leaf prints as text only when its first
// bytes, up to the first zero and at most 63 of them, are all printable; otherwise its byte count
// is shown.
void printDataTree(const DataTree* node, int depth, int indent) {
    if (node == nullptr || depth < 0) return;
    std::printf("%*s", 2 * indent, "");
    if (node->hasChildren()) {
        std::printf("<%s>\n", node->getName().c_str());
        for (const DataTree* c = node->getFirstChild(); c != nullptr; c = c->getNext())
            printDataTree(c, depth - 1, indent + 1);
        return;
    }
    const unsigned char* data = node->getDataPtr();
    bool printable = data != nullptr;
    char text[64] = {};
    for (size_t i = 0; printable && i < 63 && i < node->getDataLength() && data[i] != 0; ++i) {
        if (data[i] < 32 || data[i] == 127) printable = false;
        text[i] = static_cast<char>(data[i]);
    }
    if (printable) {
        std::printf("<%s>: %s\n", node->getName().c_str(), text);
    } else {
        std::printf("<%s>: [ %d bytes ]\n", node->getName().c_str(), static_cast<int>(node->getDataLength()));
    }
}
